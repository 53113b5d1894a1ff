#pragma once
// TCP keepalive for the client sockets of the database drivers. A statement
// may run for hours, so no read limit bounds it; a server whose host or link
// is gone is found instead by the kernel's probes on an idle socket, and the
// driver then fails its read with its own text.

#include <chrono>

#include "common/result.hpp"

namespace kavrin::db {

struct KeepaliveTimes {
  std::chrono::seconds idle{15};      // quiet time before the first probe
  std::chrono::seconds interval{5};   // between unanswered probes
  int count = 3;                      // unanswered probes that end the link
};

inline constexpr KeepaliveTimes kKeepalive{};

// Turns keepalive on for the socket `fd` with the times above.
Status enable_keepalive(int fd);

}  // namespace kavrin::db
