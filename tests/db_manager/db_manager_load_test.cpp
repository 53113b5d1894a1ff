// The manager under load on real servers: a disconnect during a long statement,
// and many threads with random cancels on SQLite, MariaDB and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "db/mysql/backend.hpp"
#include "db/postgres/postgres_database.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db_manager/db_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using namespace std::chrono_literals;

namespace {

struct Kind {
  std::string id;
  std::string quick;
  std::string slow;  // runs for tens of milliseconds, long enough to be cancelled
};

// One connection of each kind under the ids "my", "pg" and "lite".
class DbManagerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRIN_MYSQL_COORDINATES_OR_SKIP(my);
    KAVRIN_PG_SERVER_OR_SKIP(pg);
    std::string sqlite_file = (dir_ / "load.db").string();
    kavrin::testing::spit(sqlite_file, "");  // an empty file is an empty database
    ConnectionConfig m{"my", "MariaDB", DbType::MySQL, my.host, my.port, my.user, my.password};
    ConnectionConfig p{"pg", "PG", DbType::PostgreSQL, pg.host, pg.port, pg.user, pg.password,
                       std::string("postgres")};
    ConnectionConfig s{"lite", "SQLite", DbType::SQLite, sqlite_file};
    for (const auto& c : {m, p, s}) {
      auto version = manager.connect(c);
      ASSERT_TRUE(version.ok()) << c.id << ": " << version.error();
    }
  }

  // Open and idle connections of each pool.
  std::map<std::string, std::pair<size_t, size_t>> pool_counts() {
    std::map<std::string, std::pair<size_t, size_t>> out;
    if (auto db = manager.lookup("my"); db.ok()) {
      auto& pool = std::dynamic_pointer_cast<mysql::MySqlDatabase>(db.value())->pool();
      out["my"] = {pool.open_connections(), pool.idle_connections()};
    }
    if (auto db = manager.lookup("pg"); db.ok()) {
      auto& pool = std::dynamic_pointer_cast<db::postgres::PostgreSqlDatabase>(db.value())->pool();
      out["pg"] = {pool->size(), pool->idle()};
    }
    if (auto db = manager.lookup("lite"); db.ok()) {
      auto& pool = std::dynamic_pointer_cast<db::sqlite::SqliteDatabase>(db.value())->pool();
      out["lite"] = {pool.size(), pool.idle()};
    }
    return out;
  }

  kavrin::testing::TempDir dir_;
  DbManager manager;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"my", "SELECT 1 AS a", "SELECT SLEEP(0.05) AS s"},
      {"pg", "SELECT 1 AS a", "SELECT pg_sleep(0.05)"},
      {"lite", "SELECT 1 AS a",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300000) SELECT count(*) FROM c"},
  };
  return k;
}

}  // namespace

TEST_F(DbManagerLoad, DisconnectDuringALongStatementLeavesTheOtherConnectionsFree) {
  DbManager& m = manager;

  auto long_statement = std::async(std::launch::async, [&] {
    return m.execute_query("my", "SELECT SLEEP(3) AS s", {}, {}, {}, "long");
  });
  std::this_thread::sleep_for(300ms);  // the statement is on the server
  auto disconnect = std::async(std::launch::async, [&] { m.disconnect("my"); });
  std::this_thread::sleep_for(50ms);

  // While the MariaDB pool waits for its lent connection, every other
  // connection and the registry answer as usual.
  auto slowest = 0ms;
  for (int i = 0; i < 20; ++i) {
    for (const char* id : {"pg", "lite"}) {
      auto start = std::chrono::steady_clock::now();
      auto r = m.execute_query(id, "SELECT 1 AS a", {}, {}, {}, {});
      ASSERT_TRUE(r.ok()) << id << ": " << r.error();
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start));
    }
  }
  EXPECT_TRUE(m.is_connected("pg"));
  EXPECT_FALSE(m.is_connected("my"));
  EXPECT_EQ(m.execute_query("my", "SELECT 1", {}, {}, {}, {}).error(), "Not connected");
  // Held behind the sleep, one would take 2.6 s or more; the bound leaves room for busy cores.
  EXPECT_LT(slowest, 2000ms);

  ASSERT_EQ(disconnect.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(long_statement.wait_for(10s), std::future_status::ready);
  auto finished = long_statement.get();
  EXPECT_TRUE(finished.ok()) << finished.error();  // it ran to its end on the removed backend
}

TEST_F(DbManagerLoad, EightThreadsWithRandomCancelsAllAnswerAndThePoolsGoBackToIdle) {
  DbManager& m = manager;

  constexpr int kThreads = 8;
  constexpr int kStatements = 200;
  std::mutex running_mutex;
  std::vector<std::string> running(kThreads);  // the execution id each thread waits on
  std::atomic<int> workers_left{kThreads};
  std::atomic<int> cancelled{0}, answered{0}, unexpected{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;

  // A hung run is a failed run: end it rather than wait for the CI limit.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !finished; ++i) std::this_thread::sleep_for(100ms);
    if (!finished) {
      std::fprintf(stderr, "DbManagerLoad: no answer after 90 s (deadlock?)\n");
      std::abort();
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kStatements; ++i) {
        const Kind& kind = kinds()[rng() % kinds().size()];
        const bool slow = rng() % 4 == 0;
        std::string exec_id = "t" + std::to_string(t) + "-" + std::to_string(i);
        {
          std::lock_guard lock(running_mutex);
          running[static_cast<size_t>(t)] = exec_id;
        }
        auto r = m.execute_query(kind.id, slow ? kind.slow : kind.quick, {}, {}, {}, exec_id);
        ++answered;
        if (!r.ok()) {
          if (r.error() == "Query cancelled by user") {
            ++cancelled;
          } else {
            ++unexpected;
            std::lock_guard lock(errors_mutex);
            errors.push_back(kind.id + ": " + r.error());
          }
        }
      }
      --workers_left;
    });
  }
  std::thread canceller([&] {
    std::mt19937 rng(42);
    while (workers_left > 0) {
      std::string id;
      {
        std::lock_guard lock(running_mutex);
        id = running[rng() % kThreads];
      }
      if (!id.empty()) (void)m.cancel_query(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 5));
    }
  });
  for (auto& w : workers) w.join();
  canceller.join();

  EXPECT_EQ(answered, kThreads * kStatements);
  EXPECT_GT(cancelled, 0);
  EXPECT_EQ(unexpected, 0) << (errors.empty() ? "" : errors.front());

  // Cancelled statements finish on their workers after the answer; then
  // every connection is back in its pool (or discarded), none is lent.
  std::map<std::string, std::pair<size_t, size_t>> counts;
  for (int i = 0; i < 100; ++i) {
    counts = pool_counts();
    bool idle = counts.size() == 3;
    for (const auto& [id, c] : counts) idle = idle && c.first == c.second;
    if (idle) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& [id, c] : counts) {
    EXPECT_EQ(c.first, c.second) << id << ": " << c.first << " open, " << c.second << " idle";
    EXPECT_LE(c.first, 10u) << id;
  }
  // And each connection still serves statements.
  for (const auto& kind : kinds()) {
    auto r = m.execute_query(kind.id, kind.quick, {}, {}, {}, {});
    EXPECT_TRUE(r.ok()) << kind.id << ": " << r.error();
  }
  finished = true;
  watchdog.join();
}
