// Connecting through the manager to the real MariaDB and PostgreSQL servers,
// and cancelling a long statement on each.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db_manager/db_manager.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using namespace std::chrono_literals;

namespace {

// Runs DbManager against real servers: each test connects, checks the version text, cancels a
// 30-second sleep through the shared helper and then tries a connection that must be refused. The
// helper runs the statement on a second thread and repeats cancel_query on its own, since the
// manager knows the statement id only some time after that thread starts.
void expect_prompt_cancel(DbManager& m, const std::string& id, const std::string& sleep_sql) {
  auto call = std::async(std::launch::async, [&] { return m.execute_query(id, sleep_sql, {}, {}, {}, "sleep"); });
  bool cancelled = false;
  for (int i = 0; i < 3000 && !cancelled; ++i) {
    cancelled = m.cancel_query("sleep");
    if (!cancelled) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(cancelled);
  std::this_thread::sleep_for(100ms);  // let the statement reach the server before it is cancelled
  // Five seconds is far below the statement's 30, so a ready future means the cancel ended the
  // call and the sleep did not simply run out.
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get().error(), "Query cancelled by user");
  // The connection pool serves the next statement at once.
  auto next = m.execute_query(id, "SELECT 1", {}, {}, {}, {});
  EXPECT_TRUE(next.ok()) << next.error();
}

}  // namespace

TEST(MySqlDbManager, ConnectReportsTheNormalizedVersionAndCancels) {
  KAVRIN_MYSQL_COORDINATES_OR_SKIP(server);
  ConnectionConfig c{"my", "MariaDB", DbType::MySQL, server.host, server.port, server.user, server.password};
  DbManager m;
  auto version = m.connect(c);
  ASSERT_TRUE(version.ok()) << version.error();
  // Searching from position 0 makes this a prefix test. A text such as "10.6.1-MariaDB" would pass
  // it and fail the next check, which wants the suffix cut off.
  EXPECT_EQ(version->rfind("10.", 0), 0u) << *version;
  EXPECT_EQ(version->find('-'), std::string::npos);
  expect_prompt_cancel(m, "my", "SELECT SLEEP(30)");

  c.password = "wrong";
  // The new id keeps the refused attempt apart from the entry "my", which is still open.
  c.id = "bad";
  auto refused = m.connect(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Access denied"), std::string::npos) << refused.error();
  EXPECT_FALSE(m.is_connected("bad"));
  m.disconnect("my");
}

TEST(PostgresDbManager, ConnectReportsUnknownAndCancels) {
  auto server = kavrin::testing::pg_server_from_env();
  if (!server) {
    // Missing coordinates fail the test where the server is required and skip it elsewhere.
    if (kavrin::testing::pg_server_required()) FAIL() << "PostgreSQL coordinates missing";
    GTEST_SKIP();
  }
  ConnectionConfig c{"pg", "PG", DbType::PostgreSQL, server->host, server->port, server->user, server->password,
                     std::string("postgres")};
  DbManager m;
  auto version = m.connect(c);
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_EQ(*version, "Unknown");
  expect_prompt_cancel(m, "pg", "SELECT pg_sleep(30)");

  c.database = "no_such_database";
  c.id = "bad";
  auto refused = m.connect(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("no_such_database"), std::string::npos) << refused.error();
  m.disconnect("pg");
}
