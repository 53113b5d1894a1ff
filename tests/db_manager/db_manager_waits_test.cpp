// Waits on a server. Only opening a connection has a limit of the app: work
// the server is doing (a lock wait, a listing held up, a long DDL) runs until
// it ends, while a server that is gone is reported by the driver in bounded
// time, through the keepalive every client socket carries. Cancel and
// disconnect answer at once whatever the server does.
// The times are logged; the checks use generous bounds that only catch hangs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "db/socket_keepalive.hpp"
#include "db_manager/db_manager.hpp"
#include "fakes/mongo_server.hpp"
#include "support/closed_port.hpp"
#include "support/db_cli.hpp"
#include "support/frozen_server.hpp"
#include "support/socket_probe.hpp"
#include "support/tds_script.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A connect limit well under every wait these tests make the server take.
DbTimeLimits short_limits() { return DbTimeLimits{2s}; }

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

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, Clock::duration limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(DbManagerWaits, ConnectToAServerThatNeverAnswersGivesUp) {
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

// MongoDB connects in the background: the first operation on a host without a
// server fails with the driver's server-selection text, within the connect limit.
TEST(DbManagerWaits, MongoWithoutAServerFailsWithTheDriversServerSelectionText) {
  ConnectionConfig c{"nomongo", "Mongo", DbType::MongoDB, "127.0.0.1", closed_loopback_port(), ""};
  DbManager m({}, short_limits());
  ASSERT_TRUE(m.connect(c).ok());
  Result<std::vector<DbObject>> listed = std::vector<DbObject>{};
  EXPECT_LT(timed("get_objects without a server", [&] { listed = m.get_objects(c.id); }), 15s);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("No suitable servers found"), std::string::npos) << listed.error();
}

struct FrozenCase {
  ConnectionConfig config;
  const char* long_statement;
  const char* driver_text;  // of a connection that cannot open
};

// With the server frozen mid-statement: cancel answers at once and the
// statement's caller with it; a listing, which needs a connection that cannot
// open, ends with the driver's reason within the connect limit; once the
// server thaws the connection works again; disconnect answers at once.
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
  EXPECT_LT(timed("get_table_list", [&] { listed = m.get_table_list(fc.config.id, fc.config.database, {}); }), 15s);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find(fc.driver_text), std::string::npos) << listed.error();

  proxy.thaw();
  auto again = m.get_table_list(fc.config.id, fc.config.database, {});
  EXPECT_TRUE(again.ok()) << again.error();

  EXPECT_LT(timed("disconnect", [&] { m.disconnect(fc.config.id); }), 2s);
  EXPECT_FALSE(m.is_connected(fc.config.id));
}

TEST(DbManagerWaits, FrozenMariaDbNeverHoldsACaller) {
  KAVRIN_MYSQL_COORDINATES_OR_SKIP(server);
  FreezableProxy proxy(server.host, server.port);
  ASSERT_NE(proxy.port(), 0);
  FrozenCase fc{ConnectionConfig{"frozen-my", "MariaDB", DbType::MySQL, "127.0.0.1", proxy.port(), server.user,
                                 server.password, std::string("mysql")},
                "SELECT SLEEP(30)", "Lost connection to server at 'handshake"};
  expect_frozen_server_never_hangs(proxy, fc);
}

TEST(DbManagerWaits, FrozenPostgresNeverHoldsACaller) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  FreezableProxy proxy(server.host, server.port);
  ASSERT_NE(proxy.port(), 0);
  FrozenCase fc{ConnectionConfig{"frozen-pg", "PG", DbType::PostgreSQL, "127.0.0.1", proxy.port(), server.user,
                                 server.password, std::string("postgres")},
                "SELECT pg_sleep(30)", "timeout expired"};
  expect_frozen_server_never_hangs(proxy, fc);
}

// One server kind for the lock tests: a table `t (id int primary key, v int)`
// with row (1, 1) in a database of the test's own, and another session (the
// database's own client) that holds a lock on it for a while.
struct LockedServer {
  ConnectionConfig config;
  OptText catalog;
  OptText schema;
  std::function<std::string(const std::string& sql)> client;
  // Holds a lock that blocks writes and DDL on `t` for `seconds`, then lets go.
  std::function<std::string(int seconds)> hold_lock_sql;
  // SQL that answers 1 once the other session holds its lock.
  std::string holder_running_sql;
};

// Starts the other session and returns once it holds its lock.
std::future<std::string> hold_lock(const LockedServer& s, int seconds) {
  auto holder = std::async(std::launch::async, [&s, seconds] { return s.client(s.hold_lock_sql(seconds)); });
  EXPECT_TRUE(eventually([&] { return s.client(s.holder_running_sql).find('1') == 0; }))
      << "the lock holder never started" << s.client("SHOW FULL PROCESSLIST");
  return holder;
}

// A row insert, a row update and a designer save blocked by another session's
// lock for longer than the connect limit all wait for it and then succeed,
// and the server holds what they wrote.
void expect_edits_wait_out_a_lock(const LockedServer& s) {
  DbManager m({}, DbTimeLimits{1s});
  ASSERT_TRUE(m.connect(s.config).ok());
  const auto lock_time = 2;

  {
    auto holder = hold_lock(s, lock_time);
    Result<RowEditResult> inserted = RowEditResult{};
    const auto took = timed("insert_row behind a lock",
                            [&] { inserted = m.insert_row(s.config.id, "t", {{"id", 2}, {"v", 20}}, s.catalog, s.schema); });
    holder.get();
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    EXPECT_GT(took, 1s);
  }
  {
    auto holder = hold_lock(s, lock_time);
    Result<RowEditResult> updated = RowEditResult{};
    timed("update_row behind a lock",
          [&] { updated = m.update_row(s.config.id, "t", {{"id", 1}}, "v", 10, s.catalog, s.schema); });
    holder.get();
    ASSERT_TRUE(updated.ok()) << updated.error();
  }
  {
    auto before = m.get_table_definition(s.config.id, "t", s.catalog, s.schema);
    ASSERT_TRUE(before.ok()) << before.error();
    TableDefinition after = *before;
    TableColumn note;
    note.name = "note";
    note.data_type = "VARCHAR";
    note.length = "20";
    after.columns.push_back(note);
    auto holder = hold_lock(s, lock_time);
    Status altered;
    const auto took = timed("alter_table behind a lock", [&] { altered = m.alter_table(s.config.id, *before, after); });
    holder.get();
    ASSERT_TRUE(altered.ok()) << altered.error();
    EXPECT_GT(took, 1s);
  }
  EXPECT_EQ(s.client("SELECT id, v, COALESCE(note, '-') FROM t ORDER BY id"), "1\t10\t-\n2\t20\t-\n");
  m.disconnect(s.config.id);
}

// MariaDB: a database of the test's own, reached at `port` (the server's or a proxy's).
struct MariaDbLocked {
  const kavrin::test::ServerCoordinates& server;
  std::string database;
  LockedServer s;

  MariaDbLocked(const kavrin::test::ServerCoordinates& coordinates, const char* prefix, uint16_t port)
      : server(coordinates) {
    static std::atomic<int> counter{0};
    database = fmt::format("{}{}_{}", prefix, ::getpid(), counter++);
    admin(fmt::format("CREATE DATABASE {0}; CREATE TABLE {0}.t (id INT PRIMARY KEY, v INT); "
                      "INSERT INTO {0}.t VALUES (1, 1)",
                      database));
    s.config = ConnectionConfig{"locked-my", "MariaDB", DbType::MySQL, "127.0.0.1", port, server.user,
                                server.password, database};
    s.catalog = database;
    s.client = [this](const std::string& sql) { return admin("USE " + database + "; " + sql); };
    const std::string marker = "lock holder " + database;
    s.hold_lock_sql = [marker](int seconds) {
      return fmt::format("LOCK TABLES t WRITE; SELECT SLEEP({}) AS `{}`; UNLOCK TABLES", seconds, marker);
    };
    s.holder_running_sql = fmt::format(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP%{}%'", marker);
  }
  ~MariaDbLocked() { admin("DROP DATABASE " + database); }
  std::string admin(const std::string& sql) const {
    return mariadb_cli(server.host, server.port, server.user, server.password, sql);
  }
};

// PostgreSQL: a scratch database, reached at `port`.
struct PostgresLocked {
  PgServer server;
  PgScratchDatabase scratch;
  LockedServer s;

  PostgresLocked(const PgServer& found, uint16_t port) : server(found), scratch(found) {
    s.client = [this](const std::string& sql) {
      return psql_cli(server.host, server.port, server.user, server.password, scratch.name(), sql);
    };
    s.client("CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 1)");
    s.config = ConnectionConfig{"locked-pg", "PG", DbType::PostgreSQL, "127.0.0.1", port, server.user,
                                server.password, scratch.name()};
    s.schema = "public";
    s.hold_lock_sql = [](int seconds) {
      return fmt::format("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({}); COMMIT", seconds);
    };
    s.holder_running_sql =
        "SELECT COUNT(*) FROM pg_locks WHERE relation = 't'::regclass AND mode = 'AccessExclusiveLock' AND granted";
  }
};

TEST(DbManagerWaits, MariaDbEditsAndADesignerSaveWaitOutAnotherSessionsLock) {
  KAVRIN_MYSQL_COORDINATES_OR_SKIP(server);
  MariaDbLocked locked(server, "kvwait", server.port);
  expect_edits_wait_out_a_lock(locked.s);
}

TEST(DbManagerWaits, PostgresEditsAndADesignerSaveWaitOutAnotherSessionsLock) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  PostgresLocked locked(server, server.port);
  expect_edits_wait_out_a_lock(locked.s);
}

// A row edit waiting on a lock when the server's port goes away ends with the
// driver's own error at once, not with a wait for a clock.
void expect_cut_link_reported_by_the_driver(FreezableProxy& proxy, const LockedServer& s, const char* driver_text) {
  DbManager m({}, short_limits());
  ASSERT_TRUE(m.connect(s.config).ok());
  auto holder = hold_lock(s, 4);
  auto editing = std::async(std::launch::async,
                            [&] { return m.update_row(s.config.id, "t", {{"id", 1}}, "v", 5, s.catalog, s.schema); });
  EXPECT_EQ(editing.wait_for(500ms), std::future_status::timeout);
  proxy.cut();
  ASSERT_EQ(editing.wait_for(std::chrono::seconds(db::kKeepalive.idle)), std::future_status::ready);
  auto edited = editing.get();
  ASSERT_FALSE(edited.ok());
  EXPECT_NE(edited.error().find(driver_text), std::string::npos) << edited.error();
  holder.get();
  m.disconnect(s.config.id);
}

TEST(DbManagerWaits, MariaDbPortClosedMidEditGivesTheDriversError) {
  KAVRIN_MYSQL_COORDINATES_OR_SKIP(server);
  FreezableProxy proxy(server.host, server.port);
  ASSERT_NE(proxy.port(), 0);
  MariaDbLocked locked(server, "kvcut", proxy.port());
  expect_cut_link_reported_by_the_driver(proxy, locked.s, "Lost connection");
}

TEST(DbManagerWaits, PostgresPortClosedMidEditGivesTheDriversError) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  FreezableProxy proxy(server.host, server.port);
  ASSERT_NE(proxy.port(), 0);
  PostgresLocked locked(server, proxy.port());
  expect_cut_link_reported_by_the_driver(proxy, locked.s, "server closed the connection unexpectedly");
}

// Every socket a driver opened to the server carries keepalive with short
// probes, so a server whose host or link is gone is found within a minute.
void expect_keepalive_on_every_socket(uint16_t port, const char* what) {
  SCOPED_TRACE(what);
  auto sockets = keepalive_of_sockets_to(port);
  ASSERT_FALSE(sockets.empty());
  for (const auto& k : sockets) {
    EXPECT_TRUE(k.on);
    EXPECT_LE(k.idle_seconds + k.interval_seconds * k.count, 60);
  }
}

TEST(DbManagerWaits, EveryClientSocketCarriesKeepalive) {
  DbManager m({}, short_limits());
  if (auto my = kavrin::test::mysql_coordinates()) {
    ConnectionConfig c{"ka-my", "MariaDB", DbType::MySQL, "127.0.0.1", my->port, my->user, my->password};
    ASSERT_TRUE(m.connect(c).ok());
    expect_keepalive_on_every_socket(my->port, "MariaDB");
  }
  if (auto pg = pg_server_from_env()) {
    ConnectionConfig c{"ka-pg", "PG", DbType::PostgreSQL, "127.0.0.1", pg->port, pg->user, pg->password,
                       std::string("postgres")};
    ASSERT_TRUE(m.connect(c).ok());
    expect_keepalive_on_every_socket(pg->port, "PostgreSQL");
  }
  TdsTestServer tds(tds_script(Json::array()));
  ASSERT_EQ(tds.start_error(), "");
  ConnectionConfig sql = tds_config(tds);
  m.set_sqlserver_tls(sql.id, tds_trusted_ca());
  ASSERT_TRUE(m.connect(sql).ok());
  expect_keepalive_on_every_socket(tds.port(), "SQL Server");

  // The MongoDB driver sets keepalive on its own sockets (probes after two
  // minutes), and its server monitoring notices a gone server sooner.
  FakeMongoServer mongo;
  ConnectionConfig mc{"ka-mongo", "Mongo", DbType::MongoDB, "127.0.0.1", mongo.port(), ""};
  ASSERT_TRUE(m.connect(mc).ok());
  ASSERT_TRUE(m.get_objects(mc.id).ok());
  auto mongo_sockets = keepalive_of_sockets_to(mongo.port());
  ASSERT_FALSE(mongo_sockets.empty());
  for (const auto& k : mongo_sockets) EXPECT_TRUE(k.on);
}

}  // namespace
