// Connect failures that need no server: the address and the socket.
#include <gtest/gtest.h>

#include "db/sqlserver/sqlserver_database.hpp"
#include "support/closed_port.hpp"

using namespace kavrin;
using namespace kavrin::sqlserver;

namespace {

ConnectionConfig config(std::string host, uint16_t port) {
  ConnectionConfig c;
  c.db_type = DbType::SQLServer;
  c.host = std::move(host);
  c.port = port;
  c.user = "sa";
  c.password = "not-used";
  return c;
}

}  // namespace

TEST(SqlServerConnect, FailuresBeforeTheLogin) {
  struct Case {
    ConnectionConfig cfg;
    const char* text;
  };
  const Case cases[] = {
      {config("no-such-host.invalid", 1433), "could not resolve to any address"},
      {config("127.0.0.1", kavrin::testing::closed_loopback_port()), "Connection refused"},
  };
  for (const auto& c : cases) {
    auto db = SqlServerDatabase::create(c.cfg);
    ASSERT_FALSE(db.ok()) << c.cfg.host;
    EXPECT_NE(db.error().find(c.text), std::string::npos) << db.error();
  }
}
