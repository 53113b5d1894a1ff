// Connect failures that need no server: the address and the socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/sqlserver/sqlserver_database.hpp"

using namespace kavrin;
using namespace kavrin::sqlserver;

namespace {

// A loopback port with nothing listening: bound, then closed again.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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
      {config("127.0.0.1", closed_port()), "Connection refused"},
  };
  for (const auto& c : cases) {
    auto db = SqlServerDatabase::create(c.cfg);
    ASSERT_FALSE(db.ok()) << c.cfg.host;
    EXPECT_NE(db.error().find(c.text), std::string::npos) << db.error();
  }
}
