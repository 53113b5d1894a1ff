#include "common/log.hpp"

#include <spdlog/spdlog.h>

namespace kavrin::log {

void error(std::string_view target, std::string_view message) {
  try {
    spdlog::default_logger_raw()->error("[{}] {}", target, message);
  } catch (...) {
    // A failing log sink must never fail the operation that logs.
  }
}

}  // namespace kavrin::log
