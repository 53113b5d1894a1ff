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

}  // namespace kavrin::files
