#pragma once
// The one check for a value that becomes a single file or folder name inside
// the workspace (connection id, database, schema, tab id, script or model
// name): it must not be able to name any other place.

#include <string_view>

#include "common/result.hpp"

namespace kavrin::files {

// False for "", ".", "..", and any value holding "/" or a NUL byte (so every
// absolute path too). A NUL would cut the name short at the system call.
bool is_single_path_segment(std::string_view value);

// The same test as a Status whose error names the value: `what` says what it
// is ("database", "script name", ...).
Status check_path_segment(std::string_view value, std::string_view what);

// A whole path from a caller (a file to read or write, a folder): refused
// when it holds a NUL byte, which the system call would stop at, so that
// "/etc/passwd\0.csv" never passes a check on its end and then opens the
// start. `what` names it ("file path", "data folder").
Status check_path_text(std::string_view path, std::string_view what);

}  // namespace kavrin::files
