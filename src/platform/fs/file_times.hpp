#pragma once
// A file's creation and last modification times (links followed), as
// instants and as RFC 3339 texts in UTC. The creation time is the one an
// atomic replacement carried over (write_file_atomic_keeping_creation), else
// the file system's birth time.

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
