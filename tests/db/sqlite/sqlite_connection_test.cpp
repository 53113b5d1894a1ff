/*
 * Checks the life of SQLite connections: how a database is opened or refused, what state a pooled
 * connection carries between calls, how threads share the pool, and how a stop request ends a
 * statement. Calls borrow a connection from the pool and give it back afterwards, so several tests
 * hold leases to force a second connection or look at the pool's size and idle count. Cancelling
 * is tried at three moments: before a call, between two statements on one borrowed connection, and
 * while a statement runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_fixture.hpp"

namespace kavrin::db::sqlite {
namespace {

using testing::fresh_test_dir;
using testing::SqliteFileTest;
namespace fs = std::filesystem;

class SqliteConnectionTest : public SqliteFileTest {};

TEST(SqliteOpening, MissingFileIsNotCreated) {
  const fs::path dir = fresh_test_dir();
  const fs::path missing = dir / "missing.db";
  // Opening with SQLite's usual create flag would make an empty database from a mistyped path, so
  // the file's absence is checked again after the error.
  auto opened = open_sqlite_database(missing.string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(missing));
  // A path is never read as a URI with options that could create it.
  const std::string uri = "file:" + missing.string() + "?mode=rwc";
  // Read as a URI, mode=rwc would create the file. Taken as a plain path it names nothing that
  // exists, and the empty folder confirms that no oddly named file appeared.
  EXPECT_FALSE(open_sqlite_database(uri).ok());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST(SqliteOpening, FolderAndNonDatabaseFileAreRefusedUnchanged) {
  const fs::path dir = fresh_test_dir();
  auto folder = open_sqlite_database(dir.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().empty());

  const fs::path text = dir / "notes.txt";
  const std::string content = "these are not the pages of a database, just some text that is long enough\n";
  std::ofstream(text) << content;
  // SQLite does not look at a file's header until the first access, so being refused already at
  // opening means the opening itself reads from the file.
  auto not_db = open_sqlite_database(text.string());
  ASSERT_FALSE(not_db.ok());
  EXPECT_EQ(not_db.error(), "file is not a database");
  std::ifstream in(text);
  // Reading the file back shows that the failed attempt wrote nothing into it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  fs::remove_all(dir);
}

TEST_F(SqliteConnectionTest, ReadOnlyFileReadsButRefusesWrites) {
  sql("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1)");
  setup_.reset();
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not hold back root";
  // The read comes first to show that lack of write access does not stop the file from being
  // opened; the refusal belongs to the write alone.
  auto read = run("SELECT * FROM t");
  ASSERT_TRUE(read.ok()) << read.error();
  auto write = run("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "attempt to write a readonly database");
}

TEST_F(SqliteConnectionTest, EveryConnectionEnforcesForeignKeys) {
  // SQLite keeps foreign key enforcement per connection and normally starts with it off, so the
  // setting has to be made on each new connection, not once per database.
  sql("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid INTEGER REFERENCES p(id))");
  // Hold connections so that later calls open new ones.
  std::vector<SqlitePool::Lease> held;
  // Each round takes the connection that run() just gave back and holds it, so the next round's
  // run() has to open another. Three rounds therefore check three different connections.
  for (int i = 0; i < 3; ++i) {
    auto fk = run("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.ok()) << fk.error();
    EXPECT_EQ(cell_to_json(fk->rows.cell(0, 0)), Json(1));
    auto refused = run("INSERT INTO c VALUES (42)");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");
    auto lease = db().pool().acquire();
    ASSERT_TRUE(lease.ok()) << lease.error();
    held.push_back(std::move(lease).value());
  }
  EXPECT_GE(db().pool().size(), 3u);
}

TEST_F(SqliteConnectionTest, PragmasOfOneCallDoNotCarryOverToTheNext) {
  sql("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid INTEGER REFERENCES p(id))");
  // Both settings would normally last as long as the connection does. As the pool hands the same
  // one out again, they must be undone between calls.
  ASSERT_TRUE(run("PRAGMA foreign_keys = OFF").ok());
  ASSERT_TRUE(run("PRAGMA legacy_alter_table = ON").ok());
  EXPECT_EQ(db().pool().size(), 1u);  // the same connection serves the next call
  auto refused = run("INSERT INTO c VALUES (42)");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");
  auto legacy = run("PRAGMA legacy_alter_table");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(cell_to_json(legacy->rows.cell(0, 0)), Json(0));
}

TEST_F(SqliteConnectionTest, ConcurrentWritersWaitForEachOther) {
  sql("CREATE TABLE t(a INTEGER)");
  db();  // opened once, before the threads share it
  std::vector<std::thread> writers;
  // Shared by the writer threads. They only count failures, and the checks run after the joins.
  std::atomic<int> failures{0};
  // Few enough commits that the last writer's wait stays well inside the
  // busy timeout even where each commit's fsync is slow (a busy disk).
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        auto done = run("INSERT INTO t VALUES (1)");
        if (!done.ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 writers with 8 inserts each give 48 rows; a lower number would mean a lost write.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "48");
}

TEST(SqliteOpening, MemoryDatabaseIsSharedByThePoolAndOutlivesIdleConnections) {
  PoolOptions options;
  // Short enough that the sleep further down outlasts it, making the pooled connections due for
  // removal.
  options.idle_timeout = std::chrono::milliseconds(1);
  auto opened = open_sqlite_database(":memory:", options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto db = opened.value();
  auto made = db->execute_query("CREATE TABLE m(a TEXT)", {}, {}, {}, {});
  ASSERT_TRUE(made.ok()) << made.error();
  {
    // A plain :memory: database is private to its connection. Holding this lease forces the insert
    // onto another one, which finds table m only if the pool shares one database.
    auto held = db->pool().acquire();  // the next call runs on another connection
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(db->execute_query("INSERT INTO m VALUES ('x')", {}, {}, {}, {}).ok());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every pooled connection is reaped
  // SQLite drops an in-memory database with its last connection, so finding the row here means
  // something besides the idle pooled connections keeps it alive.
  auto read = db->execute_query("SELECT * FROM m", {}, {}, {}, {});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->rows.size(), 1u);

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!db->execute_query("INSERT INTO m VALUES ('y')", {}, {}, {}, {}).ok()) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto counted = db->execute_query("SELECT count(*) FROM m", {}, {}, {}, {});
  ASSERT_TRUE(counted.ok());
  // The one row 'x' plus 4 threads with 20 inserts each make 81.
  EXPECT_EQ(cell_to_json(counted->rows.cell(0, 0)), Json(81));

  auto other = open_sqlite_database(":memory:");
  ASSERT_TRUE(other.ok());
  // Sharing ends at one opened database: a second :memory: gets its own and does not see table m.
  EXPECT_FALSE(other.value()->execute_query("SELECT * FROM m", {}, {}, {}, {}).ok());
  other.value()->close();
  db->close();
  // The second close must be harmless, and a query after it has to answer with an error.
  db->close();
  EXPECT_FALSE(db->execute_query("SELECT 1", {}, {}, {}, {}).ok());
}

TEST_F(SqliteConnectionTest, RecursiveQueryIsCancelledPromptly) {
  std::stop_source stop;
  std::optional<Result<QueryResult>> outcome;
  // Fetched on this thread before the worker starts, so the two threads do not both ask the
  // fixture for the database.
  auto& backend = db();
  std::thread worker([&] {
    outcome.emplace(backend.execute_query(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", {}, {}, {},
        stop.get_token()));
  });
  // Gives the statement time to be really running, so the stop has to interrupt it. Without the
  // pause the request could arrive before the call and test something else.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  // The statement never ends by itself; the bound leaves room for a loaded 2-core machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // The worker is joined first, so outcome is read without a race.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), kQueryCancelledText);
  // The interrupted connection was closed, not returned; the next statement runs normally.
  EXPECT_EQ(backend.pool().idle(), 0u);
  auto next = run("SELECT 1");
  ASSERT_TRUE(next.ok()) << next.error();
}

TEST_F(SqliteConnectionTest, StopBetweenStatementsStopsTheNextOne) {
  std::stop_source stop;
  // Takes the connection directly with the stop token attached, so that the test can place the
  // request exactly between two statements.
  auto borrowed = Borrowed::take(db().pool(), stop.get_token());
  ASSERT_TRUE(borrowed.ok()) << borrowed.error();
  // No statement runs at this moment: sqlite3_interrupt alone is forgotten.
  stop.request_stop();
  std::string count = "<none>";
  // The recursion ends at 20000000, so a missed stop shows up as a failure with the count in it
  // and does not hang the test.
  auto done = borrowed->conn().for_each_row(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000000) SELECT count(*) FROM c",
      {}, [&](const Statement& row) { count = std::string(row.column_text(0)); });
  ASSERT_FALSE(done.ok()) << "the statement ran to its end: " << count;
  // fail() turns the error of the stopped statement into the cancel text a user sees.
  EXPECT_EQ(borrowed->fail(make_error(done.error())).message, kQueryCancelledText);
  EXPECT_EQ(count, "<none>");
}

TEST_F(SqliteConnectionTest, StopRequestedBeforeTheCallRunsNothing) {
  sql("CREATE TABLE t(a)");
  std::stop_source stop;
  stop.request_stop();
  auto result = db().execute_query("INSERT INTO t VALUES (1)", {}, {}, {}, stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kQueryCancelledText);
  // The error alone would not prove that the insert was skipped, so the table is counted as well.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");
}

}  // namespace
}  // namespace kavrin::db::sqlite
