#include "db_manager/bounded_call.hpp"

namespace kavrin {

std::string time_limit_text(std::string_view what, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const std::string span = ms % 1000 == 0 ? fmt::format("{} seconds", ms / 1000) : fmt::format("{} ms", ms);
  return fmt::format("The server did not answer within {} ({}); the request was cancelled.", span, what);
}

}  // namespace kavrin
