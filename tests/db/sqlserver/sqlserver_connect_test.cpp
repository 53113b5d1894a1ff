// Connect failures that need no server: the address and the socket.
#include <gtest/gtest.h>

#include "db/sqlserver/sqlserver_database.hpp"
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "support/closed_port.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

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

// Run in a process of its own by the test below: touches SQL Server's
// configuration, then ends as a session's end or a kill would end it.
TEST(SqlServerConnect, EndedBySigtermAfterALogin) {
  if (std::getenv("KAVRIN_TDS_SIGTERM_RUN") == nullptr) GTEST_SKIP() << "runs inside the test below";
  (void)SqlServerDatabase::create(config("127.0.0.1", kavrin::testing::closed_loopback_port()));
  std::raise(SIGTERM);
}

TEST(SqlServerConnect, NothingIsLeftInTheTempFolderAfterSigterm) {
  kavrin::testing::TempDir tmp;
  auto outcome = kavrin::testing::run_own_tests("SqlServerConnect.EndedBySigtermAfterALogin", {},
                                                {{"KAVRIN_TDS_SIGTERM_RUN", "1"}, {"TMPDIR", tmp.path().string()}});
  EXPECT_NE(outcome.exit_code, 0) << outcome.output;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}
