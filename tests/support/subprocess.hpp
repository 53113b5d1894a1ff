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

// Runs the tests of this executable that `filter` names in a child, whole: the
// shard settings of the parent's run are dropped, or the child could run none.
CommandOutcome run_own_tests(const std::string& filter, std::vector<std::string> prefix = {},
                             std::map<std::string, std::optional<std::string>> env_changes = {});

}  // namespace kavrin::testing
