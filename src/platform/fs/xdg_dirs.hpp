#pragma once
// Per-user folders on Linux: the XDG base directories named after the
// application identifier, and the folder of the running executable.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace kavrin::files {

inline constexpr std::string_view kAppIdentifier = "com.orlenk.kavrin-desk";

// $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or relative.
Result<std::filesystem::path> user_config_dir();
// $XDG_DATA_HOME, or ~/.local/share.
Result<std::filesystem::path> user_data_dir();

// <config>/com.orlenk.kavrin-desk: the per-user configuration folder.
Result<std::filesystem::path> app_config_dir();
// <data>/com.orlenk.kavrin-desk/logs/Kavrin.log.
Result<std::filesystem::path> app_log_file();

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace kavrin::files
