// The statement classifier over any text, with and without a table hint.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kavrin::parse_query(text, std::nullopt);
  (void)kavrin::parse_query(text, std::string(text.substr(0, size / 2)));
  return 0;
}
