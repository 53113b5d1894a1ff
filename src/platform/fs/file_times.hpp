#pragma once
// A file's birth and last modification times (links followed), as instants
// and as RFC 3339 texts in UTC.

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "common/rfc3339.hpp"

namespace kavrin::files {

struct FileTimes {
  rfc3339::Instant created;
  rfc3339::Instant modified;
};

// Fails with the system's text, or when the file system records no birth time.
Result<FileTimes> read_file_times(const std::filesystem::path& path);

}  // namespace kavrin::files
