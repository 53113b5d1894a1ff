#include "app/log_outputs.hpp"

#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kavrin::app {

Status install_log_outputs(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    return make_error(
        fmt::format("Could not create the log folder {}: {}", file.parent_path().string(), ec.message()));
  }
  try {
    auto to_stdout = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto to_file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    auto logger = std::make_shared<spdlog::logger>("kavrin", spdlog::sinks_init_list{to_stdout, to_file});
    logger->set_level(spdlog::level::err);
    logger->flush_on(spdlog::level::err);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception& e) {
    return make_error(fmt::format("Could not open the log file {}: {}", file.string(), e.what()));
  }
  return {};
}

}  // namespace kavrin::app
