/*
 * Turns a connection record into an open backend plus a version text. open_backend picks one
 * opener by database kind and passes it the connect limit. The SQLite, MySQL and PostgreSQL
 * openers work through retry_transient, while MongoDB and SQL Server get a single create call.
 */
#include "db_manager/connect.hpp"

#include <fmt/format.h>

#include "db/mongo/connection_text.hpp"
#include "db/mongo/mongo_database.hpp"
#include "db/mysql/backend.hpp"
#include "db/postgres/postgres_database.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/sqlserver/sqlserver_database.hpp"

namespace kavrin {

// Judges by case-sensitive pieces of the driver's message, since the text is all it is given.
// "Can't connect to" must come with (111) or (115); with another number it counts as final, unless
// one of the other two texts is present.
bool is_transient_connect_error(std::string_view error) {
  auto has = [&](std::string_view part) { return error.find(part) != std::string_view::npos; };
  // MariaDB Connector/C gives the socket error as a number: 111 (refused), or
  // 115 when its non-blocking connect was refused.
  bool mysql_refused = has("Can't connect to") && (has("(111)") || has("(115)"));
  return has("Connection refused") || mysql_refused || has("the database system is starting up");
}

namespace {

// Whole seconds for the drivers, at least one.
unsigned limit_seconds(std::chrono::milliseconds limit) {
  // The cast cuts off fractions: 2900 ms becomes 2, and 400 ms becomes 0, which is raised to 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return seconds < 1 ? 1u : static_cast<unsigned>(seconds);
}

Result<OpenedBackend> open_sqlite(const ConnectionConfig& config, std::chrono::milliseconds limit) {
  // The host field names the database to open; port, user and password are not read for SQLite.
  KAVRIN_TRY(database, retry_transient([&] { return db::sqlite::open_sqlite_database(config.host); }, limit));
  return OpenedBackend{std::move(database), "Local"};
}

// Connection settings go to the drivers as parameters, not as a URL, so a
// database name holding "?", "/" or "#" cannot be misread.
Result<OpenedBackend> open_mysql(const ConnectionConfig& config, std::chrono::milliseconds limit) {
  mysql::MySqlConnectSettings settings{config.host, config.port, config.user, config.password, config.database};
  // Set once for all attempts, so each retry gets the full limit again, not what is left of it.
  settings.connect_timeout_seconds = limit_seconds(limit);
  KAVRIN_TRY(database, retry_transient([&] { return mysql::open_mysql_database(settings); }, limit));
  // Read before the return statement, whose braces move `database` first; reading it there would
  // go through a moved-from pointer.
  std::string version = database->version().normalized;
  return OpenedBackend{std::move(database), std::move(version)};
}

Result<OpenedBackend> open_postgres(const ConnectionConfig& config, std::chrono::milliseconds limit) {
  db::postgres::PgSettings settings{config.host, config.port, config.user, config.password, config.database};
  settings.connect_timeout_seconds = limit_seconds(limit);
  KAVRIN_TRY(database, retry_transient([&] { return db::postgres::open_postgres_database(settings); }, limit));
  return OpenedBackend{std::move(database), "Unknown"};
}

Result<OpenedBackend> open_mongo(const ConnectionConfig& config, std::chrono::milliseconds limit) {
  std::string text = mongo::build_connection_text(config.host, config.port, config.user, config.password);
  // Takes the limit in milliseconds, without the rounding to whole seconds used for the other
  // servers.
  KAVRIN_TRY(database, mongo::MongoDatabase::create(text, mongo::connection_database_name(config.database), limit));
  return OpenedBackend{std::move(database), "Unknown"};
}

// One attempt, no retry: a refused login or an unreachable server is
// reported as it happened.
Result<OpenedBackend> open_sqlserver(const ConnectionConfig& config, sqlserver::TlsOptions tls,
                                     std::chrono::milliseconds limit) {
  // `tls` is this call's own copy, so the flag does not reach the caller's options. Any other mode
  // leaves the flag as it came.
  if (config.ssl_mode == sqlserver::kTrustServerCertificateMode) tls.trust_server_certificate = true;
  KAVRIN_TRY(database,
             sqlserver::SqlServerDatabase::create(config, tls, static_cast<int>(limit_seconds(limit))));
  return OpenedBackend{std::move(database), "Unknown"};
}

}  // namespace

Result<OpenedBackend> open_backend(const ConnectionConfig& config, const sqlserver::TlsOptions& sqlserver_tls,
                                   std::chrono::milliseconds connect_limit) {
  switch (config.db_type) {
    case DbType::MySQL:
      return open_mysql(config, connect_limit);
    case DbType::PostgreSQL:
      return open_postgres(config, connect_limit);
    case DbType::SQLite:
      return open_sqlite(config, connect_limit);
    case DbType::MongoDB:
      return open_mongo(config, connect_limit);
    case DbType::SQLServer:
      return open_sqlserver(config, sqlserver_tls, connect_limit);
    case DbType::Oracle:
      return make_error(std::string(kOracleRefusedText));
  }
  // Reached only by a value outside the listed kinds. With no default label, a compiler can warn
  // when a new DbType lacks a case.
  return make_error("unknown database kind");
}

}  // namespace kavrin
