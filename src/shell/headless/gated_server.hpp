#pragma once
// httplib's server with its connection handling replaced: every request's
// head is read and judged by the request gate before httplib sees it (so
// the body of a refused request is never read), the connections served at
// once are bounded, the rest are refused with a 503 on the accepting thread
// (no thread is made for them), and replies go out without Nagle's delay.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "shell/headless/request_gate.hpp"

namespace kavrin::http_transport {

struct ConnectionLimits {
  size_t max_connections = 128;
  // From the first byte of a head to its end.
  std::chrono::milliseconds head_timeout{10000};
  // Between two requests of a kept-alive connection.
  std::chrono::milliseconds keep_alive_timeout{30000};
  // When three quarters of the slots are taken, a connection that waits for
  // its next request this long gives its slot up.
  std::chrono::milliseconds idle_under_pressure{1000};
  size_t max_requests_per_connection = 1000;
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
  bool process_and_close_socket(socket_t sock) override;
  void serve(socket_t sock);
  bool under_pressure() const { return open_.load() * 4 >= limits_.max_connections * 3; }

  GateRules rules_;
  ConnectionLimits limits_;
  std::string extra_headers_;
  std::atomic<size_t> open_{0};
};

}  // namespace kavrin::http_transport
