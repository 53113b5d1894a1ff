#pragma once
// A real SQLite file per test, set up through its own connection, and the
// backend opened on it.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite/sqlite_database.hpp"
#include "models/record_io.hpp"

namespace kavrin::db::sqlite::testing {

namespace fs = std::filesystem;

inline fs::path fresh_test_dir() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() /
                 ("kavrin-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                  (info ? info->name() : "x"));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class SqliteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_test_dir();
    path_ = (dir_ / "test.db").string();
    auto made = Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(made.ok()) << made.error();
    setup_ = std::move(made).value();
  }
  void TearDown() override {
    if (db_) db_->close();
    db_.reset();
    setup_.reset();
    fs::remove_all(dir_);
  }

  // Runs SQL on the test's own connection (not the backend's pool).
  void sql(std::string_view text) {
    auto done = setup_->exec(text);
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // The first column of the first row of a query on the test's own connection, as text.
  std::string scalar(std::string_view query) {
    std::string out = "<no row>";
    bool seen = false;
    auto done = setup_->for_each_row(query, {}, [&](const Statement& row) {
      if (seen) return;
      seen = true;
      out = row.column_opt_text(0).value_or("NULL");
    });
    EXPECT_TRUE(done.ok()) << done.error();
    return out;
  }

  SqliteDatabase& db() {
    if (!db_) {
      auto opened = open_sqlite_database(path_);
      EXPECT_TRUE(opened.ok()) << opened.error();
      if (opened.ok()) db_ = opened.value();
    }
    return *db_;
  }

  Result<QueryResult> run(std::string_view query, OptText table = std::nullopt) {
    return db().execute_query(query, std::move(table), std::nullopt, std::nullopt, {});
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<Connection> setup_;
  std::shared_ptr<SqliteDatabase> db_;
};

// Collects the error lines logged while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kavrin::db::sqlite::testing
