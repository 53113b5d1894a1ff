#pragma once
// httplib's server with its connection handling replaced: every request's
// head is read and judged by the request gate before httplib sees it (so
// the body of a refused request is never read), the connections served at
// once are bounded, and replies go out without Nagle's delay. A connection
// that has not sent a whole head soon after it opened is closed; at the cap
// the oldest connection not serving an authenticated request is dropped for
// the new one, so callers with the token are served under a flood. Only when
// every slot serves one is a new connection refused with a 503 on the
// accepting thread (no thread is made for it).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "shell/headless/request_gate.hpp"

namespace kavrin::http_transport {

struct ConnectionLimits {
  size_t max_connections = 128;
  // From a connection's opening to the end of its first head, and from the
  // first byte of each later head to its end.
  std::chrono::milliseconds head_timeout{3000};
  // Between two requests of a kept-alive connection.
  std::chrono::milliseconds keep_alive_timeout{30000};
  // When three quarters of the slots are taken, a connection that waits for
  // its next request this long gives its slot up.
  std::chrono::milliseconds idle_under_pressure{1000};
  size_t max_requests_per_connection = 1000;
  // A request's body must arrive whole within this, plus a millisecond for
  // every `body_bytes_per_ms` of it (a slow sender is not a caller).
  std::chrono::milliseconds body_time{10000};
  size_t body_bytes_per_ms = 1024;
};

class GatedServer final : public httplib::Server {
 public:
  // `extra_headers` ("Name: value\r\n" lines) go on the gate's own answers.
  GatedServer(GateRules rules, ConnectionLimits limits, std::string extra_headers);

  void set_rules(GateRules rules) { rules_ = std::move(rules); }
  // Once bound: httplib listens with a backlog of 5, so a burst of
  // connections would wait in SYN retries instead of being answered.
  void widen_backlog();
  size_t open_connections() const { return open_.load(); }

 private:
  struct Connection {
    socket_t sock;
    bool authenticated = false;  // serving a request that carried the token
    bool dropped = false;
  };
  using ConnectionList = std::list<Connection>;

  bool process_and_close_socket(socket_t sock) override;
  void serve(socket_t sock, ConnectionList::iterator self);
  bool under_pressure() const { return open_.load() * 4 >= limits_.max_connections * 3; }
  void set_authenticated(ConnectionList::iterator self, bool authenticated);
  // Shuts the oldest connection down that serves no authenticated request
  // and holds no whole head its thread has yet to read; false when there is
  // none. Its thread then ends and frees the slot.
  bool drop_oldest_unauthenticated();

  GateRules rules_;
  ConnectionLimits limits_;
  std::string extra_headers_;
  std::atomic<size_t> open_{0};
  // Oldest first. A socket is closed only after it left the list, under the
  // lock, so a drop never reaches a number the system has given again.
  std::mutex connections_mutex_;
  ConnectionList connections_;
};

}  // namespace kavrin::http_transport
