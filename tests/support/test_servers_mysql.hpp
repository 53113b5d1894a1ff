#pragma once
// Where the MariaDB server of scripts/services.sh listens, read from the
// environment. Tests that need it fail when KAVRIN_REQUIRE_SERVERS=1 and the
// coordinates are missing, and are skipped otherwise.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kavrin::test {

struct ServerCoordinates {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

bool servers_required();
std::optional<ServerCoordinates> mysql_coordinates();

}  // namespace kavrin::test

// In a test or SetUp: binds `var` to the coordinates, or skips / fails.
#define KAVRIN_MYSQL_COORDINATES_OR_SKIP(var)                                                   \
  auto var##_found = ::kavrin::test::mysql_coordinates();                                       \
  if (!var##_found) {                                                                           \
    if (::kavrin::test::servers_required()) {                                                   \
      FAIL() << "KAVRIN_REQUIRE_SERVERS=1 but KAVRIN_TEST_MYSQL_* is not set";                  \
    }                                                                                           \
    GTEST_SKIP() << "no MariaDB server: run under scripts/services.sh";                         \
  }                                                                                             \
  const ::kavrin::test::ServerCoordinates& var = *var##_found
