#pragma once
// Runs one of our own helper programs on input we do not trust, in a child
// process under limits on memory, processor time and open files, with a
// deadline on the wall clock. Its standard output is handed
// to the caller piece by piece as it arrives; whatever the child does (a
// crash, a limit, an endless loop) only ends the child.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kavrin::process {

struct ChildLimits {
  // Address space; not applied in builds under AddressSanitizer, whose
  // shadow memory alone is far larger.
  uint64_t memory_bytes = uint64_t{1} << 30;
  std::chrono::seconds cpu_time{60};
  std::chrono::milliseconds wall_time{90000};
  uint64_t open_files = 32;
};

struct ChildEnd {
  enum class How { kExited, kSignalled, kTimedOut, kStopped };
  How how = How::kExited;
  int code = 0;  // the exit status, or the signal
  // A text for the user: "exited with status 1", "was ended by signal 11
  // (Segmentation fault)", "took longer than 90 seconds".
  std::string describe(const ChildLimits& limits) const;
};

// Answers false to stop the child early (it is killed; the end is kStopped).
using OutputSink = std::function<bool(std::string_view)>;

// Starts `program` with `arguments` (no shell, no inherited descriptors but
// the three standard ones: input from /dev/null, output to the sink, errors
// to ours), feeds its output to `sink` and waits for its end. Fails only
// when the child cannot be started.
Result<ChildEnd> run_limited_child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const ChildLimits& limits, const OutputSink& sink);

// A program installed beside the running executable.
std::filesystem::path sibling_program(std::string_view name);

}  // namespace kavrin::process
