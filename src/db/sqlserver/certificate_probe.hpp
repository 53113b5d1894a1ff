#pragma once
// Why a validated TLS login failed, when the certificate is the cause. db-lib
// reports every failed handshake as a generic connection failure; this repeats
// only the pre-login and the TLS handshake (no login, no credentials) and
// checks the certificate as the login did.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlserver/tls_options.hpp"

namespace kavrin::sqlserver {

// The verifier's reason ("self-signed certificate", "unable to get local
// issuer certificate", ...) when the server's certificate does not validate
// against `tls`; nothing when it does or the probe could not tell.
std::optional<std::string> certificate_problem(const std::string& host, uint16_t port, const TlsOptions& tls,
                                               std::chrono::seconds limit);

// The text of a login refused for its certificate; names the switch that accepts it.
std::string untrusted_certificate_text(std::string_view reason);

}  // namespace kavrin::sqlserver
