/*
 * Runs statements, cancels and connection attempts against a live server and checks both the
 * client's result and what pg_stat_activity reports. The tests of a cancelled sleep look first at
 * the error text, then that no backend still runs the statement, then that the pool still answers.
 * The fixture gives each test db_ on a scratch database, so activity queries filter on
 * current_database(). The PostgresOpen tests skip the fixture and call open_postgres_database
 * themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/postgres/postgres_fixture.hpp"
#include "support/stop_in_send_window.hpp"

namespace kavrin::db::postgres {
namespace {

using namespace std::chrono_literals;
using PostgresConnection = PostgresFixture;

// Callers select a single column, so begin() finds it whatever its alias. A failed or empty query
// gives -1, which count(*) cannot return, so a broken probe is not mistaken for a count of 0.
int64_t count_of(PostgreSqlDatabase& db, const std::string& sql) {
  auto r = db.execute_query(sql, std::nullopt, std::nullopt, std::nullopt, {});
  if (!r.ok() || r->rows.empty()) return -1;
  return r->rows.row_json(0, r->columns).begin()->get<int64_t>();
}

TEST_F(PostgresConnection, CancelledSleepEndsOnTheServerAndItsConnectionIsNotReused) {
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  // execute_query blocks until the statement ends, so it needs a thread of its own while this one
  // polls and stops it. The future is declared after stop and destroyed first, which joins the
  // thread while the captured stop still exists.
  auto running = std::async(std::launch::async, [&] {
    return db_->execute_query("SELECT pg_sleep(30)", std::nullopt, std::nullopt, std::nullopt, stop.get_token());
  });
  // Wait until the server runs it. Other tests on the same server run the same
  // statement in databases of their own.
  const std::string sleeping =
      "SELECT count(*) AS n FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active' "
      "AND datname = current_database()";
  // Waits about 2 s at most, plus query time. The probe's own text differs from the compared
  // string, so it does not count itself.
  for (int i = 0; i < 100 && count_of(*db_, sleeping) != 1; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count_of(*db_, sleeping), 1);

  const auto cancelled_at = std::chrono::steady_clock::now();
  stop.request_stop();
  auto r = running.get();
  // The sleep is 30 s: the bound proves the cancel and leaves room for busy cores.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kQueryCancelledText);
  // The server ends the statement and the link is dropped after the answer, so
  // on a busy machine both can take a moment.
  for (int i = 0; i < 250 && (count_of(*db_, sleeping) != 0 || db_->pool()->size() != 1u); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_of(*db_, sleeping), 0);

  // The cancelled connection was closed; the pool goes on serving.
  const std::string backends = "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()";
  // Polling during the sleep needed a second connection, so a size of 1 means that the cancelled
  // one has gone.
  EXPECT_EQ(db_->pool()->size(), 1u);
  EXPECT_EQ(count_of(*db_, "SELECT 41 + 1 AS n"), 42);
  // The backend answering this query counts itself, hence at least 1.
  EXPECT_GE(count_of(*db_, backends), 1);
}

TEST_F(PostgresConnection, StopJustBeforeTheSendStillEndsTheStatement) {
  std::stop_source stop;
  Result<QueryResult> r = make_error("not run");
  {
    // The first cancel reaches a backend that is not running the statement yet, and is dropped.
    kavrin::testing::StopInSendWindow window(stop, "kv_window_marker");
    r = db_->execute_query("SELECT pg_sleep(30) AS kv_window_marker", std::nullopt, std::nullopt, std::nullopt,
                           stop.get_token());
    // Without a hit the stop would have come at some other moment and the test would prove nothing
    // about the window.
    EXPECT_EQ(window.hit_count(), 1);
  }
  ASSERT_FALSE(r.ok()) << "the statement ran to its end";
  EXPECT_EQ(r.error(), kQueryCancelledText);
  // The probe's text contains the very pattern it searches for, so it must exclude its own pid.
  EXPECT_EQ(count_of(*db_,
                     "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30) AS kv_window_marker%' "
                     "AND state = 'active' AND pid <> pg_backend_pid() AND datname = current_database()"),
            0);

  // The cancelled connection was closed, not lent again; the pool serves and closes without waiting.
  EXPECT_EQ(count_of(*db_, "SELECT 41 + 1 AS n"), 42);
  db_->close();
  EXPECT_EQ(db_->pool()->size(), 0u);
}

TEST_F(PostgresConnection, StopBeforeTheStatementSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  // exec goes through the scratch database, not db_, so the stop token plays no part in creating
  // the table.
  exec("CREATE TABLE e (id int)");
  auto r = db_->execute_query("INSERT INTO e VALUES (1)", std::nullopt, std::nullopt, std::nullopt, stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kQueryCancelledText);
  EXPECT_EQ(count_of(*db_, "SELECT count(*) AS n FROM e"), 0);
}

TEST_F(PostgresConnection, DateStyleIsPutBackForTheNextBorrower) {
  ASSERT_TRUE(db_->execute_query("SET DateStyle TO German", std::nullopt, std::nullopt, std::nullopt, {}).ok());
  // Under a leftover German style this date would read 01.05.2024.
  auto r = db_->execute_query("SELECT '2024-05-01'::date AS d", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rows.row_json(0, r->columns)["d"], "2024-05-01");
}

TEST_F(PostgresConnection, ConcurrentCallersShareThePool) {
  std::vector<std::future<int64_t>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      // pg_sleep yields one row, so count(*) is 1 and caller 3 must get 4: an answer handed to the
      // wrong caller shows. The 50 ms sleep makes the calls overlap.
      return count_of(*db_, "SELECT " + std::to_string(i) + " + count(*) AS n FROM pg_sleep(0.05)");
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].get(), i + 1);
  EXPECT_LE(db_->pool()->size(), 10u);
}

TEST(PostgresOpen, ErrorsOfTheFirstConnectionAreLibpqsText) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  testing::PgServer wrong = server;
  wrong.password = "not-the-password";
  auto denied = open_postgres_database(wrong.url("postgres"), "postgres");
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().find("password authentication failed for user \"" + server.user + "\""), std::string::npos)
      << denied.error();
  // The error text may name the user but must not repeat the password.
  EXPECT_EQ(denied.error().find("not-the-password"), std::string::npos);

  auto no_db = open_postgres_database(server.url("no_such_db"), "no_such_db");
  ASSERT_FALSE(no_db.ok());
  EXPECT_NE(no_db.error().find("database \"no_such_db\" does not exist"), std::string::npos) << no_db.error();

  auto bad_url = open_postgres_database("postgres://h:1/db?nonsense=1", std::nullopt);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_NE(bad_url.error().find("nonsense"), std::string::npos) << bad_url.error();
}

TEST(PostgresOpen, ExplicitSettingsConnect) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  PgSettings settings{server.host, server.port, server.user, server.password, "postgres"};
  auto db = open_postgres_database(settings);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ((*db)->database(), "postgres");
  EXPECT_EQ(count_of(**db, "SELECT 2 AS n"), 2);
  (*db)->close();
  // A closed database has to report an error, not reconnect.
  auto after = (*db)->execute_query("SELECT 1", std::nullopt, std::nullopt, std::nullopt, {});
  EXPECT_FALSE(after.ok());
}

// libpq reads each setting as a C string: cut at a NUL, "postgres\0x" would
// open the database postgres.
TEST(PostgresOpen, SettingHoldingNulIsRefused) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  // The explicit length keeps the NUL; built from the literal alone, the string would end before
  // it and be empty.
  const std::string nul_then("\0x", 2);
  PgSettings in_database{server.host, server.port, server.user, server.password, "postgres" + nul_then};
  PgSettings in_user{server.host, server.port, server.user + nul_then, server.password, "postgres"};
  PgSettings in_password{server.host, server.port, server.user, server.password + nul_then, "postgres"};
  // Each entry spoils one setting only, so a refusal can be traced to that setting.
  for (const auto* settings : {&in_database, &in_user, &in_password}) {
    auto db = open_postgres_database(*settings);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "A connection setting cannot hold the NUL character");
  }
}

}  // namespace
}  // namespace kavrin::db::postgres
