#pragma once
// The application's log: errors only, to standard output and to the log file
// in the per-user data folder. Never give it a secret.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace kavrin::log {

// `$XDG_DATA_HOME` (or ~/.local/share) + "/com.orlenk.kavrin-desk/logs/Kavrin.log".
Result<std::filesystem::path> default_log_file();

// Opens the outputs (creating the log folder); until then errors go to
// standard error. Calling it again replaces the outputs.
Status install(const std::filesystem::path& file);

void error(std::string_view message);

}  // namespace kavrin::log
