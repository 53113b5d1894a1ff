#pragma once
// Opening a backend for each kind of connection.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "db/connection_url.hpp"
#include "db/sqlserver/tls_options.hpp"
#include "db_manager/db_manager.hpp"

namespace kavrin {

inline constexpr std::string_view kPoolTimedOutText = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kOracleRefusedText =
    "Oracle support is not enabled in this build. Please install OCI libraries and compile with --features oracle";

// True for the set-up failures worth another attempt: a refused TCP
// connection, or a server that is still starting up.
bool is_transient_connect_error(std::string_view error);

// Runs `attempt` until it succeeds, fails for good, or `timeout` is used up;
// waits start at 10 ms and double, capped at a fifth of the time that was
// left when the first attempt began. Running out of time answers the pool's
// time-out text followed by the last attempt's error.
template <class Attempt>
auto retry_transient(Attempt&& attempt, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    -> decltype(attempt());

// The real per-kind opener behind DbManager::connect. `sqlserver_tls` is the
// connection's CA choice; only SQL Server reads it, and an `sslMode` of
// "trust" in the record accepts the certificate the server presents. `connect_limit`
// bounds each driver's connect and login, and the retries of a refused one.
Result<OpenedBackend> open_backend(const ConnectionConfig& config, const sqlserver::TlsOptions& sqlserver_tls = {},
                                   std::chrono::milliseconds connect_limit = std::chrono::seconds(20));

}  // namespace kavrin

#include "db_manager/connect_retry.inl"
