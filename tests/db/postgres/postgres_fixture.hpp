#pragma once
// A PostgreSqlDatabase on a database of the test's own.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/postgres/postgres_database.hpp"
#include "models/record_io.hpp"
#include "support/test_servers_pg.hpp"

namespace kavrin::db::postgres {

class PostgresFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRIN_PG_SERVER_OR_SKIP(server);
    scratch_ = std::make_unique<testing::PgScratchDatabase>(server);
    auto opened = open_postgres_database(scratch_->url(), scratch_->name());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(opened).value();
  }

  void TearDown() override {
    if (db_) db_->close();
    db_.reset();
    scratch_.reset();
  }

  // Runs set-up SQL outside the backend.
  void exec(const std::string& sql) {
    auto error = scratch_->exec(sql);
    ASSERT_FALSE(error) << *error;
  }

  // The result in its JSON form, executionTimeMs removed.
  static Json without_time(const QueryResult& r) {
    Json j = to_json_value(r);
    j.erase("executionTimeMs");
    return j;
  }

  std::unique_ptr<testing::PgScratchDatabase> scratch_;
  std::shared_ptr<PostgreSqlDatabase> db_;
};

}  // namespace kavrin::db::postgres
