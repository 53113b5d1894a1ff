#pragma once
// Where the application's log lines (common/log.hpp) go once start-up has
// run: standard output and the log file, errors only.

#include <filesystem>

#include "common/result.hpp"

namespace kavrin::app {

// Creates the log folder and makes the outputs the default logger's.
Status install_log_outputs(const std::filesystem::path& file);

}  // namespace kavrin::app
