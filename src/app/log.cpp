/*
 * Keeps one process-wide spdlog logger behind a mutex. install builds a complete logger and then
 * swaps it in; error takes a reference to the current one, or writes to standard error while there
 * is none.
 */
#include "app/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/app_identity.hpp"

namespace kavrin::log {
namespace {

// Allocated once and never destroyed, like the slot below, so that a late caller does not lock a
// dead mutex.
std::mutex& logger_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
// Never destroyed: worker threads may log while the process exits.
std::shared_ptr<spdlog::logger>* logger_slot() {
  static auto* slot = new std::shared_ptr<spdlog::logger>();
  return slot;
}

}  // namespace

Result<std::filesystem::path> default_log_file() {
  std::filesystem::path base;
  // The variable counts only when it holds an absolute path; an empty or relative value falls
  // through to HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return make_error("Could not find the per-user data folder for the log");
  }
  return base / std::string(app::kIdentifier) / "logs" / "Kavrin.log";
}

Status install(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return make_error(fmt::format("Could not create the log folder {}: {}", file.parent_path().string(), ec.message()));
  // spdlog reports a file it cannot open by throwing. The slot is assigned last, so a failure
  // leaves the previous logger in place.
  try {
    auto to_stdout = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto to_file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    auto logger = std::make_shared<spdlog::logger>("kavrin", spdlog::sinks_init_list{to_stdout, to_file});
    logger->set_level(spdlog::level::err);
    // Each error is flushed at once, so lines do not wait in a buffer that an abrupt exit would
    // lose.
    logger->flush_on(spdlog::level::err);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    std::lock_guard lock(logger_mutex());
    *logger_slot() = std::move(logger);
  } catch (const std::exception& e) {
    return make_error(fmt::format("Could not open the log file {}: {}", file.string(), e.what()));
  }
  return {};
}

void error(std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  {
    // Only the pointer is copied under the lock. The copy keeps the logger alive if install
    // replaces it meanwhile, and slow output does not block other callers here.
    std::lock_guard lock(logger_mutex());
    logger = *logger_slot();
  }
  if (logger) {
    // Passed as an argument, not as the format, so braces in the message are printed as they are.
    logger->error("{}", message);
  } else {
    // The precision bounds the output because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

}  // namespace kavrin::log
