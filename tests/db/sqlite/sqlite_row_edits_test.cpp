/*
 * Checks the backend's single-row inserts and updates on a real file: what ends up stored, the SQL
 * text returned for display, and the error texts. The insert() and update() helpers leave out the
 * optional arguments, and scalar() reads the outcome over the fixture's own connection. SetUp
 * gives the tests a table b with one row, so a refused or failed edit can be told from one that
 * went through.
 */
#include <gtest/gtest.h>

#include "db/edit_values.hpp"
#include "db/sqlite/sqlite_fixture.hpp"
#include "db/sqlite/sqlite_row_edits.hpp"

namespace kavrin::db::sqlite {
namespace {

using testing::SqliteFileTest;

class SqliteRowEditsTest : public SqliteFileTest {
 protected:
  void SetUp() override {
    SqliteFileTest::SetUp();
    sql("CREATE TABLE b(id INTEGER PRIMARY KEY, n TEXT, f BOOLEAN, x)");
    sql("INSERT INTO b VALUES (1, 'one', 0, NULL)");
  }
  Result<RowEditResult> insert(std::string_view table, ValueMap row) {
    return db().insert_row(table, std::move(row), std::nullopt, std::nullopt, {});
  }
  Result<RowEditResult> update(std::string_view table, ValueMap keys, std::string_view column, Json value) {
    return db().update_row(table, std::move(keys), column, std::move(value), std::nullopt, std::nullopt, {});
  }
};

// JSON null becomes nullopt, which keeps it apart from the string "null". Strings lose their JSON
// quotes, while arrays and objects come out as compact JSON.
TEST(SqliteValToOptString, EachJsonKind) {
  EXPECT_EQ(val_to_opt_string(Json(nullptr)), std::nullopt);
  EXPECT_EQ(val_to_opt_string(Json("it's")), "it's");
  EXPECT_EQ(val_to_opt_string(Json(42)), "42");
  EXPECT_EQ(val_to_opt_string(Json(-1.5)), "-1.5");
  EXPECT_EQ(val_to_opt_string(Json(true)), "true");
  EXPECT_EQ(val_to_opt_string(Json::parse("[1,2]")), "[1,2]");
  EXPECT_EQ(val_to_opt_string(Json::parse(R"({"a":"b"})")), R"({"a":"b"})");
}

TEST_F(SqliteRowEditsTest, InsertBindsByKindAndShowsLiterals) {
  auto done = insert("b", {{"id", 42}, {"n", "O'Brien"}, {"f", true}, {"x", nullptr}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->affected_rows, 1u);
  // Columns appear sorted by name, not in the order given. The text is for display: it shows the
  // flag as 'true' although the stored value is the integer 1.
  EXPECT_EQ(done->query, "INSERT INTO `b` (`f`, `id`, `n`, `x`) VALUES ('true', '42', 'O''Brien', NULL)");
  EXPECT_EQ(scalar("SELECT n FROM b WHERE id = 42"), "O'Brien");
  // A flag is stored as SQLite stores TRUE, so that it reads back as true and matches as a key.
  EXPECT_EQ(scalar("SELECT typeof(f) || ':' || f FROM b WHERE id = 42"), "integer:1");
  EXPECT_EQ(scalar("SELECT typeof(id) FROM b WHERE id = 42"), "integer");
  EXPECT_EQ(scalar("SELECT typeof(x) FROM b WHERE id = 42"), "null");
}

TEST_F(SqliteRowEditsTest, UpdateSortsKeysAndShowsNullBare) {
  sql("CREATE TABLE k(b INTEGER, a TEXT, v TEXT, PRIMARY KEY (a, b)); INSERT INTO k VALUES (2, 'x', 'old')");
  auto done = update("k", {{"b", 2}, {"a", "x"}}, "v", nullptr);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->affected_rows, 1u);
  // The keys were given as b, a and come out as a, b. A NULL is shown without quotes, unlike the
  // text 'NULL'.
  EXPECT_EQ(done->query, "UPDATE `k` SET `v` = NULL WHERE `a` = 'x' AND `b` = '2'");
  EXPECT_EQ(scalar("SELECT v FROM k"), "NULL");

  // No row has a NULL id, and an edit that matches nothing is reported as an error, not as success
  // with zero rows.
  auto null_key = update("b", {{"id", nullptr}}, "n", "z");
  ASSERT_FALSE(null_key.ok());
  EXPECT_EQ(null_key.error(), kEditMatchedNoRow);
}

// An UPDATE without a WHERE would change the whole table, so an empty key map has to be refused
// before it reaches the data.
TEST_F(SqliteRowEditsTest, UpdateWithoutKeysIsRefusedAndChangesNothing) {
  auto refused = update("b", {}, "n", "everything");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kUpdateWithoutKey);
  EXPECT_EQ(scalar("SELECT n FROM b"), "one");
}

TEST_F(SqliteRowEditsTest, FailuresGiveSqliteText) {
  // With no columns the statement has empty parentheses, which SQLite's parser rejects; the
  // message is passed on unchanged.
  auto empty = insert("b", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "near \")\": syntax error");
  // Id 1 is already taken by the row from SetUp.
  auto duplicate = insert("b", {{"id", 1}});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: b.id");
  auto missing = update("b", {{"id", 1}}, "nope", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no such column: nope");
}

// A backtick inside a name is doubled, so i`d is written `i``d`. The value's single quote is
// doubled in the shown text, and the DROP inside it stays data: table b still has its row at the
// end.
TEST_F(SqliteRowEditsTest, HostileNamesAreQuotedEverywhere) {
  sql("CREATE TABLE `t``1 \"]['` (`i``d` INTEGER PRIMARY KEY, `värde ✓` TEXT)");
  auto added = insert("t`1 \"]['", {{"i`d", 1}, {"värde ✓", "a'); DROP TABLE b; --"}});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->query,
            "INSERT INTO `t``1 \"]['` (`i``d`, `värde ✓`) VALUES ('1', 'a''); DROP TABLE b; --')");
  auto changed = update("t`1 \"]['", {{"i`d", 1}}, "värde ✓", "ny");
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->affected_rows, 1u);
  EXPECT_EQ(scalar("SELECT `värde ✓` FROM `t``1 \"]['`"), "ny");
  EXPECT_EQ(scalar("SELECT count(*) FROM b"), "1");
}

}  // namespace
}  // namespace kavrin::db::sqlite
