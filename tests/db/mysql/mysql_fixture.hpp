#pragma once
// A test fixture on the MariaDB server of scripts/services.sh: an admin
// connection, scratch databases dropped after each test, and backends opened
// on the same server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/mysql/backend.hpp"
#include "db/mysql/connection.hpp"
#include "models/record_io.hpp"
#include "support/test_servers_mysql.hpp"

namespace kavrin::mysql::testing {

class MySqlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRIN_MYSQL_COORDINATES_OR_SKIP(c);
    settings_.host = c.host;
    settings_.port = c.port;
    settings_.user = c.user;
    settings_.password = c.password;
    auto admin = MySqlConnection::open(settings_);
    ASSERT_TRUE(admin.ok()) << admin.error();
    admin_ = std::move(admin).value();
    db_ = scratch_database("t");
  }

  void TearDown() override {
    for (auto& b : backends_) b->close();
    if (admin_) {
      for (const auto& name : databases_) (void)admin_->run("DROP DATABASE IF EXISTS " + quote(name));
    }
  }

  static std::string quote(std::string_view name) {
    std::string out = "`";
    for (char ch : name) {
      out.push_back(ch);
      if (ch == '`') out.push_back('`');
    }
    return out + "`";
  }

  // A new empty database whose name ends in `suffix`; dropped after the test.
  std::string scratch_database(std::string_view suffix) {
    static std::atomic<int> counter{0};
    std::string name = fmt::format("kv{}_{}_{}", ::getpid(), counter++, suffix);
    databases_.push_back(name);
    exec("DROP DATABASE IF EXISTS " + quote(name));
    exec("CREATE DATABASE " + quote(name));
    return name;
  }

  // Runs fixture SQL on the admin connection; fails the test on error.
  void exec(const std::string& sql) {
    auto done = admin_->run(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
  }

  std::shared_ptr<MySqlDatabase> open_backend(OptText database) {
    MySqlConnectSettings s = settings_;
    s.database = std::move(database);
    auto opened = open_mysql_database(s);
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened.ok()) return nullptr;
    backends_.push_back(*opened);
    return *opened;
  }

  MySqlConnectSettings settings_;
  std::unique_ptr<MySqlConnection> admin_;
  std::string db_;

 private:
  std::vector<std::string> databases_;
  std::vector<std::shared_ptr<MySqlDatabase>> backends_;
};

}  // namespace kavrin::mysql::testing
