// The registry of open connections, cancellable statements and the export
// stash, over fake backends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "db_manager/connect.hpp"
#include "db_manager/db_manager.hpp"
#include "db/mysql/backend.hpp"
#include "db/postgres/postgres_database.hpp"
#include "fakes/fake_database.hpp"
#include "support/closed_port.hpp"

using namespace kavrin;
using namespace std::chrono_literals;
using kavrin::testing::FakeDatabase;

namespace {

// Exercises the DbManager registry mostly over an injected opener that hands out FakeDatabase
// objects, then URL building, connect retries and the real drivers. This helper makes a config
// whose host steers the fake opener: "missing" makes the open fail, and other hosts become the
// name of the fake's single object, so get_objects tells which connect is behind an id. Tests of
// running statements start execute_query on a second thread and steer the blocking backend through
// atomic flags.
ConnectionConfig config(std::string id, std::string host = "h") {
  ConnectionConfig c;
  c.id = std::move(id);
  c.name = "n";
  c.db_type = DbType::SQLite;
  c.host = std::move(host);
  return c;
}

// Opens one FakeDatabase per connect and keeps them for the test to inspect.
struct Opener {
  // Holds one entry per successful connect, in order, so opened[1] is the second backend. The
  // shared ownership keeps a fake readable after the manager has let go of it.
  std::vector<std::shared_ptr<FakeDatabase>> opened;
  // Guards the push in the opener. Tests read the vector without it, but only after the connect
  // that filled it has returned.
  std::mutex mutex;
  // The returned function captures this Opener by pointer, so the Opener must outlive the managers
  // using it. The tests declare it before the manager for that reason.
  BackendOpener fn() {
    return [this](const ConnectionConfig& c) -> Result<OpenedBackend> {
      if (c.host == "missing") return make_error("unable to open database file");
      auto db = std::make_shared<FakeDatabase>();
      db->objects = {DbObject{c.host, "table"}};
      std::lock_guard lock(mutex);
      opened.push_back(db);
      return OpenedBackend{db, "Local"};
    };
  }
};

// A statement that blocks until stopped or released.
Result<QueryResult> blocking(std::stop_token stop, std::atomic<bool>& release, std::atomic<bool>& stopped) {
  while (!stop.stop_requested() && !release) std::this_thread::sleep_for(1ms);
  // Stop is tested before release, so a statement that got both counts as stopped. The flag is
  // needed because the caller of a cancelled statement gets the manager's own text and never sees
  // "interrupted".
  if (stop.stop_requested()) {
    stopped = true;
    return make_error("interrupted");
  }
  return QueryResult{};
}

}  // namespace

TEST(DbManager, UnknownIdsAreNotConnected) {
  DbManager m([](const ConnectionConfig&) -> Result<OpenedBackend> { return make_error("no"); });
  EXPECT_FALSE(m.is_connected("x"));
  EXPECT_EQ(m.get_objects("x").error(), "Not connected");
  EXPECT_EQ(m.execute_query("x", "select 1", {}, {}, {}, "e3").error(), "Not connected");
  // The failed call above must not leave "e3" behind as a cancellable statement.
  EXPECT_FALSE(m.cancel_query("e3"));
  EXPECT_EQ(m.update_row("x", "t", {}, "c", nullptr, {}, {}).error(), "Not connected");
  m.disconnect("x");  // not open: a success
}

TEST(DbManager, ConnectReplacesWithoutClosingAndFailuresKeepTheOpenEntry) {
  Opener opener;
  DbManager m(opener.fn());
  ASSERT_EQ(m.connect(config("a", "f1")).value(), "Local");
  // A copy shares the registry with its source: it sees the entry "a" here, and loses it below
  // when m disconnects.
  DbManager clone = m;
  EXPECT_TRUE(clone.is_connected("a"));

  ASSERT_TRUE(m.connect(config("a", "f2")).ok());
  // Replacing an entry must not close the old backend, which a running statement could still be
  // using.
  EXPECT_EQ(opener.opened[0]->close_calls, 0);
  EXPECT_EQ(m.get_objects("a")->at(0).name, "f2");

  // The new backend is opened before the entry is replaced, so a failed open leaves f2 in place
  // under the same id.
  EXPECT_EQ(m.connect(config("a", "missing")).error(), "unable to open database file");
  EXPECT_EQ(m.get_objects("a")->at(0).name, "f2");

  m.disconnect("a");
  // Closed in the background, so that disconnect never waits for the server.
  for (int i = 0; i < 500 && opener.opened[1]->close_calls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(opener.opened[1]->close_calls, 1);
  EXPECT_EQ(clone.get_objects("a").error(), "Not connected");
}

TEST(DbManager, ForwardsArgumentsUnchanged) {
  Opener opener;
  DbManager m(opener.fn());
  ASSERT_TRUE(m.connect(config("a")).ok());
  auto& db = *opener.opened[0];
  // Three kinds of nothing must stay distinct on the way to the backend: a JSON null as the new
  // value, an empty string and an absent optional. They are recorded as null, '' and absent.
  ASSERT_TRUE(m.update_row("a", "t", {{"id", 1}}, "c", nullptr, std::string(""), std::nullopt).ok());
  ASSERT_TRUE(m.get_table_list("a", std::nullopt, std::string("s")).ok());
  ASSERT_TRUE(m.generate_table_sql("a", std::nullopt, TableDefinition{"t"}).ok());
  ASSERT_TRUE(m.get_routine_definition("a", "r", "FUNCTION", {}, {}).ok());
  EXPECT_EQ(db.recorded(), (std::vector<std::string>{"update_row(t, 1 keys, c, null, '', absent)",
                                                     "get_table_list(absent, 's')", "generate_table_sql(none, t)",
                                                     "get_routine_definition(r, FUNCTION)"}));
}

TEST(DbManager, CancelAnswersAtOnceAndStopsTheBackend) {
  Opener opener;
  DbManager m(opener.fn());
  ASSERT_TRUE(m.connect(config("a")).ok());
  std::atomic<bool> release{false}, stopped{false};
  opener.opened[0]->on_execute = [&](std::string_view, std::stop_token stop) { return blocking(stop, release, stopped); };

  auto call = std::async(std::launch::async, [&] { return m.execute_query("a", "slow", {}, {}, {}, "e1"); });
  // Registration happens after the task starts; wait until cancel finds it.
  bool cancelled = false;
  for (int i = 0; i < 2000 && !cancelled; ++i) {
    cancelled = m.cancel_query("e1");
    if (!cancelled) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get().error(), "Query cancelled by user");
  // The id is dropped once the call has ended, so a second cancel finds nothing.
  EXPECT_FALSE(m.cancel_query("e1"));
  // The caller can be answered before the backend has noticed the stop, so the flag may turn true
  // later. The wait also matters for lifetime, as the backend's task holds references to the local
  // flags.
  for (int i = 0; i < 1000 && !stopped; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopped);  // the backend saw the stop request
}

TEST(DbManager, StatementsWithoutIdOrAfterTheEndCannotBeCancelled) {
  Opener opener;
  DbManager m(opener.fn());
  ASSERT_TRUE(m.connect(config("a")).ok());
  auto& db = *opener.opened[0];
  db.on_execute = [](std::string_view q, std::stop_token) -> Result<QueryResult> {
    if (q == "SELEC 1") return make_error("syntax error");
    return QueryResult{};
  };
  // A statement that fails must give up its id just as a successful one does.
  EXPECT_EQ(m.execute_query("a", "SELEC 1", {}, {}, {}, "e2").error(), "syntax error");
  EXPECT_FALSE(m.cancel_query("e2"));

  std::atomic<bool> release{false}, stopped{false};
  db.on_execute = [&](std::string_view, std::stop_token stop) { return blocking(stop, release, stopped); };
  auto call = std::async(std::launch::async, [&] { return m.execute_query("a", "slow", {}, {}, {}, std::nullopt); });
  // Gives the statement time to start, so that the cancel below meets a running one.
  std::this_thread::sleep_for(20ms);
  // An empty id must not match the statement that was started without an id.
  EXPECT_FALSE(m.cancel_query(""));
  // The statement ends by release and not by stop. Had the cancel reached it, blocking would have
  // returned "interrupted" and the next check would fail.
  release = true;
  EXPECT_TRUE(call.get().ok());
}

TEST(DbManager, ATaskThatThrowsEndsWithTaskError) {
  Opener opener;
  DbManager m(opener.fn());
  ASSERT_TRUE(m.connect(config("a")).ok());
  opener.opened[0]->on_execute = [](std::string_view, std::stop_token) -> Result<QueryResult> {
    // An exception from a backend has to come back to the caller as an error result that keeps its
    // message.
    throw std::runtime_error("boom");
  };
  auto r = m.execute_query("a", "x", {}, {}, {}, "e");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Task error: ", 0), 0u);
  EXPECT_NE(r.error().find("boom"), std::string::npos);
}

TEST(DbManager, DisconnectDuringAStatementLetsItFinishOnItsBackend) {
  Opener opener;
  DbManager m(opener.fn());
  ASSERT_TRUE(m.connect(config("a")).ok());
  std::atomic<bool> release{false}, stopped{false}, started{false};
  opener.opened[0]->on_execute = [&](std::string_view, std::stop_token stop) {
    started = true;
    return blocking(stop, release, stopped);
  };
  auto call = std::async(std::launch::async, [&] { return m.execute_query("a", "slow", {}, {}, {}, "e"); });
  // The disconnect must come while the statement runs, not before it began.
  for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  // Disconnect removes the entry but must not stop the statement: with a stop request, blocking
  // would return an error and the last check would fail. The running call keeps its backend usable
  // until it ends.
  m.disconnect("a");
  EXPECT_FALSE(m.is_connected("a"));
  release = true;
  EXPECT_TRUE(call.get().ok());
}

TEST(DbManager, ExportStash) {
  DbManager m;
  EXPECT_FALSE(m.stashed_export_columns().has_value());
  QueryResult r;
  r.columns = {"id", "name"};
  m.set_export_data(r);
  EXPECT_EQ(*m.stashed_export_columns(), (std::vector<std::string>{"id", "name"}));
  DbManager clone = m;
  r.columns = {"x"};
  // The stash is shared between copies like the registry, and a new result replaces the old one.
  // The write through the clone is therefore what m reads next.
  clone.set_export_data(r);
  EXPECT_EQ(*m.stashed_export_columns(), (std::vector<std::string>{"x"}));
}

TEST(Connect, UrlsAndEncoding) {
  ConnectionConfig c = config("a");
  c.db_type = DbType::MySQL;
  c.user = "a@b:c/d e";
  // The letter ä is two bytes in UTF-8, C3 A4, and is escaped byte by byte as %C3%A4. The
  // characters ~ - . _ are unreserved in URLs and stay as they are.
  c.password = "pä~-._";
  c.port = 3306;
  EXPECT_EQ(build_url(c), "mysql://a%40b%3Ac%2Fd%20e:p%C3%A4~-._@h:3306/");
  c.db_type = DbType::PostgreSQL;
  c.user = "u";
  // Without a password the colon after the user remains, giving "u:@h". A missing database
  // likewise left the bare slash at the end of the MySQL URL above.
  c.password.reset();
  c.port = 5432;
  c.database = "db";
  EXPECT_EQ(build_url(c), "postgres://u:@h:5432/db");
  c.db_type = DbType::SQLite;
  c.host = "/tmp/x.db";
  EXPECT_EQ(build_url(c), "sqlite:/tmp/x.db");
  c.db_type = DbType::SQLServer;
  // SQL Server has no URL form here, and the empty text says so.
  EXPECT_EQ(build_url(c), "");
}

TEST(Connect, OracleIsRefused) {
  ConnectionConfig c = config("o");
  c.db_type = DbType::Oracle;
  EXPECT_EQ(open_backend(c).error(),
            "Oracle support is not enabled in this build. Please install OCI libraries and compile with --features "
            "oracle");
}

TEST(Connect, RetriesOnlyTransientErrorsUntilTheTimeOut) {
  int attempts = 0;
  auto refused = [&]() -> Result<int> {
    ++attempts;
    return make_error("Can't connect to server on '127.0.0.1' (111)");
  };
  auto start = std::chrono::steady_clock::now();
  auto r = retry_transient(refused, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The pool's text, and the driver's reason of the last attempt.
  EXPECT_EQ(r.error(), "pool timed out while waiting for an open connection: Can't connect to server on '127.0.0.1' (111)");
  // At least three attempts must fit into the 200 ms, so a pause as long as the whole limit would
  // fail here.
  EXPECT_GT(attempts, 2);

  attempts = 0;
  auto denied = [&]() -> Result<int> {
    ++attempts;
    return make_error("Access denied for user");
  };
  // An error that is not transient comes back at once and unchanged, without the pool's text in
  // front.
  EXPECT_EQ(retry_transient(denied, 200ms).error(), "Access denied for user");
  EXPECT_EQ(attempts, 1);

  attempts = 0;
  auto second_time = [&]() -> Result<int> {
    // Attempts one and two fail with a transient text and the third returns 7, well within the two
    // seconds.
    if (++attempts < 3) return make_error("connection to server failed: Connection refused");
    return 7;
  };
  EXPECT_EQ(retry_transient(second_time, 2000ms).value(), 7);
}

// The real drivers' texts for a closed port are the ones retried until the
// pool's time-out.
TEST(Connect, AClosedPortIsATransientErrorForTheRealDrivers) {
  uint16_t port = kavrin::testing::closed_loopback_port();
  auto my = mysql::open_mysql_database(mysql::MySqlConnectSettings{"127.0.0.1", port, "u", std::nullopt, {}});
  ASSERT_FALSE(my.ok());
  // Retrying depends on recognising the driver's wording, so a driver that changes its text would
  // end the retries unnoticed without this check.
  EXPECT_TRUE(is_transient_connect_error(my.error())) << my.error();
  auto pg = db::postgres::open_postgres_database(db::postgres::PgSettings{"127.0.0.1", port, "u", {}, {}});
  ASSERT_FALSE(pg.ok());
  EXPECT_TRUE(is_transient_connect_error(pg.error())) << pg.error();
}

// A refused port is tried until the connect limit, and then the pool's text
// tells the user what the driver last said.
TEST(Connect, ARefusedPortEndsWithThePoolTextAndTheDriversReason) {
  const uint16_t port = kavrin::testing::closed_loopback_port();
  struct Case {
    DbType kind;
    // Only the start of the driver's text. The MySQL entry stops after "(11" so that it fits both
    // 111 and 115.
    std::string reason;
  };
  const Case cases[] = {
      // 111, or 115 for the connector's non-blocking connect.
      {DbType::MySQL, "Can't connect to server on '127.0.0.1' (11"},
      {DbType::PostgreSQL, fmt::format("connection to server at \"127.0.0.1\", port {} failed: Connection refused", port)},
  };
  for (const auto& k : cases) {
    // The empty opener selects the real backends, and the 300 ms connect limit keeps the retries
    // on the closed port short.
    DbManager m({}, DbTimeLimits{300ms});
    ConnectionConfig c{"refused", "Refused", k.kind, "127.0.0.1", port, "u", std::string("p")};
    auto r = m.connect(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("pool timed out while waiting for an open connection: " + k.reason, 0), 0u) << r.error();
  }
}

TEST(Connect, SqliteAndMongoOpenThroughTheManager) {
  // mkdtemp writes the generated name over the six X characters, so it needs a writable array and
  // not a string literal.
  char dir_template[] = "/tmp/kavrin-connect-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  DbManager m;
  ConnectionConfig c = config("s", dir + "/missing.db");
  EXPECT_FALSE(m.connect(c).ok());
  // SQLite can create a missing file on open, so the test checks that a mistyped path does not
  // leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing.db"));
  EXPECT_FALSE(m.is_connected("s"));

  // A plain in-memory SQLite database belongs to one connection. The insert and the select below
  // find the table only if the manager runs them on the database that created it.
  c.host = ":memory:";
  ASSERT_EQ(m.connect(c).value(), "Local");
  ASSERT_TRUE(m.execute_query("s", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", {}, {}, {}, {}).ok());
  ASSERT_TRUE(m.execute_query("s", "INSERT INTO t VALUES (1, 'a')", {}, {}, {}, {}).ok());
  auto r = m.execute_query("s", "SELECT * FROM t", {}, {}, {}, "x1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_json_compact(r->rows.size()), "1");
  EXPECT_EQ(r->primary_keys, std::vector<std::string>{"id"});

  // The slow recursive statement is interrupted on the connection that runs it.
  auto slow = std::async(std::launch::async, [&] {
    // Counting to a billion takes far longer than the five seconds allowed below, so the call can
    // only end in time through the interrupt.
    return m.execute_query("s",
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000000000) "
                           "SELECT count(*) FROM c",
                           {}, {}, {}, "e1");
  });
  bool cancelled = false;
  for (int i = 0; i < 2000 && !cancelled; ++i) {
    cancelled = m.cancel_query("e1");
    if (!cancelled) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slow.get().error(), "Query cancelled by user");
  // The pool still serves statements afterwards.
  EXPECT_TRUE(m.execute_query("s", "SELECT 1", {}, {}, {}, {}).ok());
  m.disconnect("s");

  ConnectionConfig mongo = config("m", "127.0.0.1");
  mongo.db_type = DbType::MongoDB;
  // No MongoDB server is expected on port 1, yet connect must succeed.
  mongo.port = 1;
  EXPECT_EQ(m.connect(mongo).value(), "Unknown");  // no round trip at connect
  std::filesystem::remove_all(dir);
}
