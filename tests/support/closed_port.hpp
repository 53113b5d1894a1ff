#pragma once
// A loopback TCP port with nothing listening on it.

#include <cstdint>

namespace kavrin::testing {

// Bound, then closed again: connecting to it is refused.
uint16_t closed_loopback_port();

}  // namespace kavrin::testing
