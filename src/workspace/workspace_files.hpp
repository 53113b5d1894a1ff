#pragma once
// File steps shared by the workspace stores that keep their files in a folder
// of the data folder (history, sessions, snapshots).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin::workspace {

// data_folder/name, created with its missing parents when it does not exist;
// the error is the system's text.
Result<std::filesystem::path> ensure_subfolder(const std::filesystem::path& data_folder, std::string_view name);

// The file's whole text (valid UTF-8), or no value when the file does not
// exist or its status cannot be read.
Result<std::optional<std::string>> read_text_if_present(const std::filesystem::path& file);

}  // namespace kavrin::workspace
