#pragma once
// The keepalive settings of this process's own TCP sockets to one port, read
// from the sockets themselves: what a driver really set, not what it was asked.

#include <cstdint>
#include <vector>

namespace kavrin::testing {

struct SocketKeepalive {
  bool on = false;
  int idle_seconds = 0;
  int interval_seconds = 0;
  int count = 0;
};

// Every open TCP socket of this process whose peer is 127.0.0.1:`port`.
std::vector<SocketKeepalive> keepalive_of_sockets_to(uint16_t port);

}  // namespace kavrin::testing
