#pragma once
// Starts a program found through PATH with an argument list (no shell), with
// the caller's standard streams, without waiting for it. A thread of its own
// reaps the child, so no call leaves a zombie behind.

#include <string>
#include <vector>

#include "common/result.hpp"

namespace kavrin::process {

// Fails with the system's text when the program cannot be started.
Status start_detached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace kavrin::process
