// Cancelling a running statement through its stop token.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/mysql/backend.hpp"
#include "mysql_fixture.hpp"
#include "support/stop_in_send_window.hpp"

namespace kavrin::mysql::testing {
namespace {

using namespace std::chrono_literals;

class MySqlCancel : public MySqlServerTest {
 protected:
  // How many server threads are running the marked statement.
  int running(std::string_view marker) {
    auto r = admin_->query(fmt::format(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%{}%' AND INFO NOT LIKE '%PROCESSLIST%'",
        marker));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && !r->rows.empty() && r->rows[0][0] ? std::stoi(*r->rows[0][0]) : -1;
  }
};

TEST_F(MySqlCancel, SleepIsKilledAtOnceAndItsConnectionIsNotReused) {
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = db->execute_query("SELECT SLEEP(30) AS kv_cancel_marker", std::nullopt, std::nullopt, std::nullopt,
                             stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Query cancelled by user");
  // The sleep is 30 s: a bound far under it proves the kill and leaves room for busy cores.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(running("kv_cancel_marker"), 0);

  // The pool still serves statements, on a connection that was not the cancelled one.
  auto after = db->execute_query("SELECT 1 AS ok", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(to_json_value(*after)["rows"].dump(), R"([{"ok":1}])");
}

TEST_F(MySqlCancel, StopJustBeforeTheSendStillEndsTheStatement) {
  // No database, so no USE runs first: the marked statement is the connection's next command.
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  std::stop_source stop;
  Result<QueryResult> r = make_error("not run");
  {
    // The first KILL QUERY reaches a connection that runs nothing yet, and the server forgets it.
    kavrin::testing::StopInSendWindow window(stop, "kv_window_marker");
    r = db->execute_query("SELECT SLEEP(30) AS kv_window_marker", std::nullopt, std::nullopt, std::nullopt,
                          stop.get_token());
    EXPECT_EQ(window.hit_count(), 1);
  }
  ASSERT_FALSE(r.ok()) << "the statement ran to its end";
  EXPECT_EQ(r.error(), "Query cancelled by user");
  EXPECT_EQ(running("kv_window_marker"), 0);

  // The killed connection was closed, not lent again; the pool serves and closes without waiting.
  auto after = db->execute_query("SELECT 1 AS ok", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(to_json_value(*after)["rows"].dump(), R"([{"ok":1}])");
  db->close();
  EXPECT_EQ(db->pool().open_connections(), 0u);
}

TEST_F(MySqlCancel, StopBeforeTheStatementSendsNothing) {
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  std::stop_source stop;
  stop.request_stop();
  auto r = db->execute_query("CREATE TABLE never (a INT)", std::nullopt, std::nullopt, std::nullopt,
                             stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Query cancelled by user");
  auto tables = db->execute_query("SHOW TABLES LIKE 'never'", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(tables.ok()) << tables.error();
  EXPECT_TRUE(tables->rows.empty());
}

TEST_F(MySqlCancel, StopAfterTheStatementLeavesTheResultAlone) {
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  std::stop_source stop;
  auto r = db->execute_query("SELECT 5 AS v", std::nullopt, std::nullopt, std::nullopt, stop.get_token());
  stop.request_stop();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_json_value(*r)["rows"].dump(), R"([{"v":5}])");
}

TEST_F(MySqlCancel, CloseWaitsForTheRunningStatementAndLeavesNoConnectionOpen) {
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto slow = std::async(std::launch::async, [&] {
    return db->execute_query("SELECT SLEEP(1) AS kv_close_marker", std::nullopt, std::nullopt, std::nullopt, {});
  });
  for (int i = 0; i < 300 && running("kv_close_marker") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running("kv_close_marker"), 1);
  db->close();
  // The statement was not cut off: close came back once its connection did,
  // so the call ends at once (had close not waited, most of the second would
  // be left). The server's list may show it a moment after its reply went out.
  EXPECT_EQ(slow.wait_for(300ms), std::future_status::ready);
  for (int i = 0; i < 200 && running("kv_close_marker") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running("kv_close_marker"), 0);
  EXPECT_EQ(db->pool().open_connections(), 0u);
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  auto finished = slow.get();
  EXPECT_TRUE(finished.ok()) << finished.error();
  EXPECT_FALSE(db->execute_query("SELECT 1", std::nullopt, std::nullopt, std::nullopt, {}).ok());
  db->close();  // a second close answers at once
}

}  // namespace
}  // namespace kavrin::mysql::testing
