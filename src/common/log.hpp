#pragma once
// Error log lines (spdlog underneath; start-up decides where they go).

#include <string_view>

namespace kavrin::log {

// Writes one error line, tagged with the module it comes from.
void error(std::string_view target, std::string_view message);

}  // namespace kavrin::log
