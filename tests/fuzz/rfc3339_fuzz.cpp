// RFC 3339 texts: whatever parses formats, and the format parses back to the
// same instant (a leap second, held as nanos past 1e9, formats as the
// second it spills into, so only its formatting is exercised).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto at = kavrin::rfc3339::parse(text);
  if (!at) return 0;
  std::string text_utc = kavrin::rfc3339::format_utc(*at);
  if (at->nanos >= 1'000'000'000) return 0;
  auto again = kavrin::rfc3339::parse(text_utc);
  if (!again || *again != *at) __builtin_trap();
  return 0;
}
