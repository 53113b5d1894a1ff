#pragma once
// Unguessable names and tokens: bytes from the kernel's random source, as hex.

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace kavrin {

// `bytes` random bytes as 2 * `bytes` lowercase hex digits.
Result<std::string> random_hex(size_t bytes);

}  // namespace kavrin
