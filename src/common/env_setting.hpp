#pragma once
// Waits that tests shorten through the environment instead of waiting them out.

#include <chrono>

namespace kavrin {

// The value of the variable `name` as a positive number of milliseconds, or
// `fallback` when it is unset or not such a number.
std::chrono::milliseconds milliseconds_from_env(const char* name, std::chrono::milliseconds fallback);

}  // namespace kavrin
