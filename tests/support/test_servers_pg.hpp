#pragma once
// The PostgreSQL server of scripts/services.sh, read from KAVRIN_TEST_PG_*, and a database of
// the test's own on it, created for the test and dropped after it. Tests that need the server fail
// when KAVRIN_REQUIRE_SERVERS=1 and the coordinates are missing, and are skipped otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kavrin::testing {

struct PgServer {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;

  // A libpq URL for one database of this server.
  std::string url(std::string_view database) const;
};

std::optional<PgServer> pg_server_from_env();
bool pg_server_required();

// Runs one statement as the superuser on the "postgres" database; an error text on failure.
std::optional<std::string> pg_admin_exec(const PgServer& server, const std::string& sql);

// A fresh database; dropped (with its connections ended) when this goes out of scope.
class PgScratchDatabase {
 public:
  explicit PgScratchDatabase(PgServer server);
  ~PgScratchDatabase();
  PgScratchDatabase(const PgScratchDatabase&) = delete;
  PgScratchDatabase& operator=(const PgScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const { return server_.url(name_); }
  const PgServer& server() const { return server_; }
  // Runs statements (several allowed, ";"-separated) on this database; an error text on failure.
  std::optional<std::string> exec(const std::string& sql) const;

 private:
  PgServer server_;
  std::string name_;
};

}  // namespace kavrin::testing

// In a test or SetUp: binds `var` to the server, or skips / fails.
#define KAVRIN_PG_SERVER_OR_SKIP(var)                                                   \
  auto var##_found = ::kavrin::testing::pg_server_from_env();                           \
  if (!var##_found) {                                                                   \
    if (::kavrin::testing::pg_server_required()) {                                      \
      FAIL() << "KAVRIN_REQUIRE_SERVERS=1 but KAVRIN_TEST_PG_* is not set";             \
    }                                                                                   \
    GTEST_SKIP() << "no PostgreSQL server: run under scripts/services.sh";              \
  }                                                                                     \
  const ::kavrin::testing::PgServer& var = *var##_found
