/*
 * Turns environment variables into the address and login of a MySQL-protocol test server. Host,
 * port and user are required and give no result when missing, while a missing password becomes
 * empty text.
 */
#include "support/test_servers_mysql.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavrin::test {

namespace {
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to empty text counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
}  // namespace

bool servers_required() { return env("KAVRIN_REQUIRE_SERVERS").value_or("") == "1"; }

std::optional<ServerCoordinates> mysql_coordinates() {
  auto host = env("KAVRIN_TEST_MYSQL_HOST");
  auto port = env("KAVRIN_TEST_MYSQL_PORT");
  auto user = env("KAVRIN_TEST_MYSQL_USER");
  if (!host || !port || !user) return std::nullopt;
  ServerCoordinates c;
  c.host = *host;
  c.user = *user;
  c.password = env("KAVRIN_TEST_MYSQL_PASSWORD").value_or("");
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), c.port);
  // The whole text must be a number that fits 16 bits: "3306x" and "70000" both give no
  // coordinates.
  if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
  return c;
}

}  // namespace kavrin::test
