#pragma once
// Runs a command to its end for a test, with changes to the environment, and
// gives its exit status and its output (stdout and stderr together).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavrin::testing {

struct CommandOutcome {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;
};

// An entry with no value removes the variable.
CommandOutcome run_command(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env_changes = {});

// The path of the running test executable.
std::string self_executable();

}  // namespace kavrin::testing
