/*
 * Validates names and paths before they are used on the file system, and words the error with the
 * caller's own term for the value.
 */
#include "platform/fs/path_segment.hpp"

#include <fmt/format.h>

#include "models/json_writer.hpp"

namespace kavrin::files {

bool is_single_path_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  // The explicit length 2 is needed: without it the view would end at the NUL and search for the
  // slash alone. "a/b" is refused, while "..." passes as an ordinary name.
  return value.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Status check_path_segment(std::string_view value, std::string_view what) {
  if (is_single_path_segment(value)) return {};
  std::string quoted;
  append_json_string(quoted, value);  // escapes NUL and control bytes
  return make_error(fmt::format("Invalid {} {}: it must be a single file or folder name", what, quoted));
}

Status check_path_text(std::string_view path, std::string_view what) {
  // Slashes are fine here, but system calls would cut the path at a NUL and act on a shorter one.
  if (path.find('\0') == std::string_view::npos) return {};
  return make_error(fmt::format("Invalid {}: it contains a NUL byte", what));
}

}  // namespace kavrin::files
