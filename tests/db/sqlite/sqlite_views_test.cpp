/*
 * Checks how the SQLite database object reads a view's stored statement and how it replaces a
 * view, on the database the base fixture provides. Before each test the fixture adds table t with
 * rows 1 and 2 and view v over it. The tests then go through save or get_view_definition and
 * mostly read the outcome back with plain SQL, so a save is judged by the rows the view gives
 * afterwards.
 */
#include <gtest/gtest.h>

#include "db/sqlite/sqlite_fixture.hpp"

namespace kavrin::db::sqlite {
namespace {

using testing::SqliteFileTest;

class SqliteViewsTest : public SqliteFileTest {
 protected:
  void SetUp() override {
    SqliteFileTest::SetUp();
    sql("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1), (2); CREATE VIEW v AS SELECT a FROM t");
  }
  Status save(std::string name, std::string definition) {
    return db().save_view(ViewDefinition{std::move(name), std::move(definition), "c", "s"}, {});
  }
};

TEST_F(SqliteViewsTest, ReadsTheStoredStatement) {
  auto view = db().get_view_definition("v", "cat", std::nullopt, {});
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(to_json_compact(view.value()),
            R"({"name":"v","definition":"CREATE VIEW v AS SELECT a FROM t","catalog":"cat","schema":null})");
  auto missing = db().get_view_definition("t", std::nullopt, std::nullopt, {});  // a table, not a view
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no rows returned by a query that expected to return at least one row");
  // Pasted into the SQL text, this name would turn the filter into one that is true for every row;
  // the failure shows it is compared as a plain string.
  auto hostile = db().get_view_definition("x' OR '1'='1", std::nullopt, std::nullopt, {});
  EXPECT_FALSE(hostile.ok());
}

TEST_F(SqliteViewsTest, SaveReplacesTheView) {
  ASSERT_TRUE(save("v", "CREATE VIEW v AS SELECT a * 10 AS a FROM t").ok());
  EXPECT_EQ(scalar("SELECT group_concat(a) FROM v"), "10,20");
}

TEST_F(SqliteViewsTest, FailedSaveKeepsTheOldView) {
  auto bad = save("v", "CREATE VIEW v AS SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(scalar("SELECT group_concat(a) FROM v"), "1,2");
  auto clash = save("v", "CREATE VIEW t AS SELECT 1");  // the drop is undone with the failed statement
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "table t already exists");
  EXPECT_EQ(scalar("SELECT group_concat(a) FROM v"), "1,2");
  // The connection went back to the pool outside any transaction.
  auto write = run("INSERT INTO t VALUES (3)");
  ASSERT_TRUE(write.ok()) << write.error();
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "3");
}

TEST_F(SqliteViewsTest, NamesWithQuotes) {
  // Inside a quoted SQL identifier two double quotes stand for one, so the view is named q"v,
  // which the calls below pass without the doubling.
  sql("CREATE VIEW \"q\"\"v\" AS SELECT 1 AS one");
  auto view = db().get_view_definition("q\"v", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(view.ok()) << view.error();
  ASSERT_TRUE(save("q\"v", "CREATE VIEW \"q\"\"v\" AS SELECT 2 AS one").ok());
  EXPECT_EQ(scalar("SELECT one FROM \"q\"\"v\""), "2");
  // A definition under another name drops the named view and creates the other one.
  ASSERT_TRUE(save("q\"v", "CREATE VIEW w AS SELECT 3 AS one").ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'q\"v'"), "0");
  EXPECT_EQ(scalar("SELECT one FROM w"), "3");
}

}  // namespace
}  // namespace kavrin::db::sqlite
