#pragma once
// How a SQL Server connection checks the server's certificate.

#include <string>
#include <string_view>

namespace kavrin::sqlserver {

// The `sslMode` of a SQL Server connection whose user turned on "Trust server
// certificate"; any other value validates the certificate.
inline constexpr std::string_view kTrustServerCertificateMode = "trust";

// The user's choice comes from the connection's `sslMode`; the connection
// manager may add a CA file for a connection.
struct TlsOptions {
  // Accept any certificate the server presents (self-signed servers). Off
  // unless the user turns it on for the connection.
  bool trust_server_certificate = false;
  // PEM file of trusted authorities; empty: the system's store.
  std::string ca_file;
};

}  // namespace kavrin::sqlserver
