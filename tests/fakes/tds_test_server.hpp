#pragma once
// Runs tests/fakes/tds_server.py, the project's TDS test server, for one test.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/json_writer.hpp"

namespace kavrin::testing {

class TdsTestServer {
 public:
  // Starts the server on a free loopback port with the given rules script;
  // start_error() tells why when it did not come up.
  explicit TdsTestServer(const Json& script);
  // The same, presenting the given certificate (PEM files).
  TdsTestServer(const Json& script, const std::string& cert_path, const std::string& key_path);
  ~TdsTestServer();
  TdsTestServer(const TdsTestServer&) = delete;
  TdsTestServer& operator=(const TdsTestServer&) = delete;

  const std::string& start_error() const { return error_; }
  uint16_t port() const { return port_; }
  // The self-signed certificate the server presents (also its own CA).
  static const std::string& certificate_path();
  // The requests the server received, one JSON object each, in order.
  std::vector<Json> requests() const;

 private:
  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace kavrin::testing
