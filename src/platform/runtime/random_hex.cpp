/*
 * Fills a buffer from getrandom, then writes it out as hex.
 */
#include "platform/runtime/random_hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace kavrin {

Result<std::string> random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t filled = 0;
  while (filled < raw.size()) {
    // May deliver fewer bytes than asked, so each call continues where the last stopped.
    ssize_t n = getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("Could not read random bytes");
    }
    filled += static_cast<size_t>(n);
  }
  std::string text;
  text.reserve(bytes * 2);
  // Padding to two digits keeps the length fixed: 7 becomes "07".
  for (unsigned char b : raw) text += fmt::format("{:02x}", b);
  return text;
}

}  // namespace kavrin
