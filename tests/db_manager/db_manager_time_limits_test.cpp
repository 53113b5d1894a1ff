// No call waits for ever on a server that never answers: connect and test
// give up within their limit, and against a frozen server cancel and
// disconnect answer at once while catalog calls and edits end at their limit.
// The times are logged; the checks use generous bounds that only catch hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "db_manager/db_manager.hpp"
#include "support/frozen_server.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

DbTimeLimits short_limits() {
  DbTimeLimits limits;
  limits.connect = 2s;
  limits.catalog = 1s;
  limits.edit = 1s;
  limits.ddl = 1s;
  return limits;
}

// Runs `call`, logs how long it took and answers that time.
template <class F>
Clock::duration timed(const char* what, F&& call) {
  const auto start = Clock::now();
  call();
  const auto took = Clock::now() - start;
  std::printf("[ time     ] %s: %lld ms\n", what,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  return took;
}

TEST(DbManagerTimeLimits, ConnectToAServerThatNeverAnswersGivesUp) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  for (DbType kind : {DbType::MySQL, DbType::PostgreSQL, DbType::SQLServer}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ConnectionConfig c{"silent", "Silent", kind, "127.0.0.1", silent.port(), "u", std::string("p")};
    DbManager m({}, short_limits());
    Result<std::string> connected = std::string();
    const auto took = timed("connect to a silent listener", [&] { connected = m.connect(c); });
    ASSERT_FALSE(connected.ok());
    EXPECT_FALSE(connected.error().empty());
    EXPECT_LT(took, 15s) << connected.error();
    EXPECT_FALSE(m.is_connected("silent"));
  }
}

struct FrozenCase {
  const char* name;
  ConnectionConfig config;
  const char* long_statement;
};

// With the server frozen mid-statement: cancel answers at once and the
// statement's caller with it, a catalog call and an edit end at their limit,
// and disconnect answers at once.
void expect_frozen_server_never_hangs(FreezableProxy& proxy, const FrozenCase& fc) {
  DbManager m({}, short_limits());
  auto connected = m.connect(fc.config);
  ASSERT_TRUE(connected.ok()) << connected.error();

  auto running = std::async(std::launch::async, [&] {
    return m.execute_query(fc.config.id, fc.long_statement, std::nullopt, std::nullopt, std::nullopt,
                           std::string("frozen-run"));
  });
  std::this_thread::sleep_for(300ms);
  proxy.freeze();

  bool cancelled = false;
  EXPECT_LT(timed("cancel_query", [&] { cancelled = m.cancel_query("frozen-run"); }), 2s);
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto ran = running.get();
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), kQueryCancelledText);

  Result<QueryResult> listed = QueryResult{};
  EXPECT_LT(timed("get_table_list", [&] { listed = m.get_table_list(fc.config.id, fc.config.database, {}); }), 10s);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("did not answer within"), std::string::npos) << listed.error();

  Result<RowEditResult> edited = RowEditResult{};
  EXPECT_LT(timed("update_row", [&] {
              edited = m.update_row(fc.config.id, "t", {{"id", 1}}, "v", 2, fc.config.database, {});
            }),
            10s);
  ASSERT_FALSE(edited.ok());
  EXPECT_NE(edited.error().find("did not answer within"), std::string::npos) << edited.error();

  EXPECT_LT(timed("disconnect", [&] { m.disconnect(fc.config.id); }), 2s);
  EXPECT_FALSE(m.is_connected(fc.config.id));
  proxy.thaw();
}

TEST(DbManagerTimeLimits, FrozenMariaDbNeverHoldsACaller) {
  KAVRIN_MYSQL_COORDINATES_OR_SKIP(server);
  FreezableProxy proxy(server.host, server.port);
  ASSERT_NE(proxy.port(), 0);
  FrozenCase fc{"mariadb",
                ConnectionConfig{"frozen-my", "MariaDB", DbType::MySQL, "127.0.0.1", proxy.port(), server.user,
                                 server.password, std::string("mysql")},
                "SELECT SLEEP(30)"};
  expect_frozen_server_never_hangs(proxy, fc);
}

TEST(DbManagerTimeLimits, FrozenPostgresNeverHoldsACaller) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  FreezableProxy proxy(server.host, server.port);
  ASSERT_NE(proxy.port(), 0);
  FrozenCase fc{"postgres",
                ConnectionConfig{"frozen-pg", "PG", DbType::PostgreSQL, "127.0.0.1", proxy.port(), server.user,
                                 server.password, std::string("postgres")},
                "SELECT pg_sleep(30)"};
  expect_frozen_server_never_hangs(proxy, fc);
}

}  // namespace
