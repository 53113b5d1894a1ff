#pragma once
// One progress report of an import or export, as a test collects them.
#include <cstdint>
#include <string>
#include <vector>

namespace kavrin::testing {

struct TransferReport {
  uint64_t current, total, successes, errors;
  std::string message;
  std::vector<std::string> log;
};

}  // namespace kavrin::testing
