/*
 * Finds a PostgreSQL test server through the environment and gives a test its own database there.
 * Statements pass through exec_on, which opens a connection for each call and closes it
 * afterwards, so session settings and temporary tables do not last from one call to the next.
 * Creating and dropping the scratch database goes through the "postgres" database, since a
 * database cannot be dropped from a connection to itself.
 */
#include "support/test_servers_pg.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace kavrin::testing {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Keeps a user name or password from breaking the URL: "p@ss" becomes "p%40ss". The unsigned char
// matters, as a negative value would index outside kHex.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> exec_on(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::optional<std::string> error;
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied into the string before PQfinish frees
    // it.
    error = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    // With several statements PQexec gives the last result, or the failing one, since it stops at
    // the first error.
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  return error;
}

}  // namespace

std::string PgServer::url(std::string_view database) const {
  // Host and database go in unencoded, so they must not hold characters with a meaning in a URL.
  return "postgres://" + percent_encode(user) + ":" + percent_encode(password) + "@" + host + ":" +
         std::to_string(port) + "/" + std::string(database);
}

bool pg_server_required() { return env("KAVRIN_REQUIRE_SERVERS").value_or("") == "1"; }

std::optional<PgServer> pg_server_from_env() {
  auto host = env("KAVRIN_TEST_PG_HOST");
  auto port = env("KAVRIN_TEST_PG_PORT");
  auto user = env("KAVRIN_TEST_PG_USER");
  if (!host || !port || !user) return std::nullopt;
  PgServer s;
  s.host = *host;
  s.user = *user;
  s.password = env("KAVRIN_TEST_PG_PASSWORD").value_or("");
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), s.port);
  // Trailing text or a port above 65535 counts as no server at all.
  if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
  return s;
}

std::optional<std::string> pg_admin_exec(const PgServer& server, const std::string& sql) {
  return exec_on(server.url("postgres"), sql);
}

PgScratchDatabase::PgScratchDatabase(PgServer server) : server_(std::move(server)) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at the same time, and the counter separates
  // databases within one: process 4711 starts with kavrin_test_4711_0.
  name_ = "kavrin_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  if (auto error = pg_admin_exec(server_, "CREATE DATABASE " + name_)) {
    // The object still exists after this failure, and later exec calls return a connection error.
    ADD_FAILURE() << "cannot create the test database: " << *error;
  }
}

// FORCE ends connections still open on the database, which would otherwise make the drop fail.
PgScratchDatabase::~PgScratchDatabase() { pg_admin_exec(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

std::optional<std::string> PgScratchDatabase::exec(const std::string& sql) const { return exec_on(url(), sql); }

}  // namespace kavrin::testing
