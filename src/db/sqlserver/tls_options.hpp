#pragma once
// How a SQL Server connection checks the server's certificate.

#include <string>

namespace kavrin::sqlserver {

// The connection record carries no field for this; the connection manager
// keeps the user's choice per connection.
struct TlsOptions {
  // Accept any certificate the server presents (self-signed servers). Off
  // unless the user turns it on for the connection.
  bool trust_server_certificate = false;
  // PEM file of trusted authorities; empty: the system's store.
  std::string ca_file;
};

}  // namespace kavrin::sqlserver
