/*
 * Prepares a private log folder and file, then makes a logger for standard output and that file
 * spdlog's default. The permissions are set before the sink opens the file, so no line is written
 * to it earlier by this logger.
 */
#include "app/log_outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/fs/file_io.hpp"

namespace kavrin::app {

Status install_log_outputs(const std::filesystem::path& file) {
  if (auto made = files::create_private_directories(file.parent_path()); !made.ok()) {
    return make_error(fmt::format("Could not create the log folder {}: {}", file.parent_path().string(),
                                  made.error()));
  }
  // The log holds connection details and queries: its owner's only, also
  // when an older run created it readable by others.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The mode given to open counts only for a newly created file, hence the fchmod. A failed open
  // is not reported here; the sink opens the same path below and throws if it cannot.
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  try {
    auto to_stdout = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // `false` appends to the existing log instead of truncating it.
    auto to_file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    auto logger = std::make_shared<spdlog::logger>("kavrin", spdlog::sinks_init_list{to_stdout, to_file});
    logger->set_level(spdlog::level::err);
    logger->flush_on(spdlog::level::err);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    // Done last, so an exception above leaves the former default logger in use.
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception& e) {
    return make_error(fmt::format("Could not open the log file {}: {}", file.string(), e.what()));
  }
  return {};
}

}  // namespace kavrin::app
