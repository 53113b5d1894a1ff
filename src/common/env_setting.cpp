/*
 * Reads a wait from the environment and falls back unless the whole text is a usable number.
 */
#include "common/env_setting.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavrin {

std::chrono::milliseconds milliseconds_from_env(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  unsigned long long ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // "250" passes; "250ms" leaves a rest, "-5" does not parse, "0" is refused.
  if (ec != std::errc() || end != value.data() + value.size() || ms == 0) return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace kavrin
