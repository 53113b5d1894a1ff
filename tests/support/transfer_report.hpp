#pragma once
// One progress report of an import or export, as a test collects them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::testing {

struct TransferReport {
  uint64_t current, total, successes, errors;
  std::string message;
  std::vector<std::string> log;
};

// The lines of the report's log that hold `part`, in order.
inline std::vector<std::string> log_lines_with(const TransferReport& report, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& line : report.log) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace kavrin::testing
