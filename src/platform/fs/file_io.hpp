#pragma once
// Whole-file reads and writes with the system's error texts.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin::files {

// The system's message for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// Reads the whole file; its bytes must be valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Replaces `target` whole, so that no reader and no crash ever sees a partly
// written file: the content goes to a fresh file in the same folder, is
// flushed to disk and renamed over the target. An existing target keeps its
// permission bits; a symbolic link is written through to the file it names.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content);

// Writes `content` into `target`, creating it or truncating it in place (the
// file keeps its identity and creation time).
Status write_file_in_place(const std::filesystem::path& target, std::string_view content);

// Prefix of the temporary files that write_file_atomic leaves behind only
// when the process dies before the rename.
inline constexpr std::string_view kAtomicTempMarker = ".tmp-";

}  // namespace kavrin::files
