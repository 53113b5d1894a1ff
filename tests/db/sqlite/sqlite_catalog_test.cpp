/*
 * Checks what a SQLite database reports about its own contents: objects with their columns, the
 * table list, and the answers for routines and indexes. Tests build a schema through the fixture's
 * sql() and then ask the backend from db(), whose listings come back as results that are checked
 * for success before use. Broken views and names close to SQLite's reserved prefix get their own
 * tests, since a simple catalog query goes wrong on both.
 */
#include <gtest/gtest.h>

#include "db/sqlite/sqlite_fixture.hpp"

namespace kavrin::db::sqlite {
namespace {

using testing::SqliteFileTest;

class SqliteCatalogTest : public SqliteFileTest {};

TEST_F(SqliteCatalogTest, EmptyDatabaseListsNothing) {
  auto objects = db().get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  EXPECT_TRUE(objects->empty());
  auto tables = db().get_table_list(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(tables.ok()) << tables.error();
  // With no rows to describe, the listing has no column headings either, so a reader must not
  // expect Name and Type to be there.
  EXPECT_TRUE(tables->columns.empty());
  EXPECT_TRUE(tables->rows.empty());
}

TEST_F(SqliteCatalogTest, ObjectsWithTheirColumns) {
  sql("CREATE TABLE a(id INTEGER, x); CREATE VIEW v AS SELECT id FROM a");
  auto objects = db().get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  Json listed = Json::array();
  for (const auto& o : objects.value()) listed.push_back(to_json_value(o));
  // A column declared without a type is listed with an empty dataType, not null. The fields SQLite
  // has no notion of stay present as null.
  EXPECT_EQ(listed, Json::parse(R"([
    {"name":"a","objectType":"table","schema":null,"catalog":null,"description":null,"parent":null,
     "columns":[{"name":"id","dataType":"INTEGER"},{"name":"x","dataType":""}]},
    {"name":"v","objectType":"view","schema":null,"catalog":null,"description":null,"parent":null,
     "columns":[{"name":"id","dataType":"INTEGER"}]}])"));
}

TEST_F(SqliteCatalogTest, ObjectWhoseColumnsCannotBeReadIsStillListed) {
  // SQLite lets the table go while the view still refers to it, so the view stays in the catalog
  // but asking for its columns fails.
  sql("CREATE TABLE a(id INTEGER); CREATE VIEW broken AS SELECT id FROM a; DROP TABLE a");
  auto objects = db().get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(objects->at(0).name, "broken");
  // No value, as opposed to an empty list, tells that the columns could not be read, and one such
  // object must not fail the whole listing.
  EXPECT_FALSE(objects->at(0).columns.has_value());
}

TEST_F(SqliteCatalogTest, TablesNamedLikeTheInternalOnesAreListed) {
  // Reserved names start with "sqlite_". In a LIKE pattern an unescaped underscore matches any
  // character, and LIKE ignores ASCII case, so 'sqlite_%' would wrongly hide both sqlite1 and
  // SQLiteLog.
  sql("CREATE TABLE sqlite1(a); CREATE TABLE SQLiteLog(a); CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT)");
  auto tables = db().get_table_list(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(tables.ok()) << tables.error();
  EXPECT_EQ(tables->columns, (std::vector<std::string>{"Name", "Type"}));
  EXPECT_EQ(tables->column_types, (std::vector<std::string>{"TEXT", "NULL"}));
  std::vector<std::string> names;
  for (size_t r = 0; r < tables->rows.size(); ++r) {
    names.push_back(std::get<std::string>(tables->rows.cell(r, 0)));
    EXPECT_EQ(std::get<std::string>(tables->rows.cell(r, 1)), "table");
  }
  // sqlite_sequence, made for AUTOINCREMENT, is SQLite's own and stays hidden.
  EXPECT_EQ(names, (std::vector<std::string>{"sqlite1", "SQLiteLog", "t"}));
  auto objects = db().get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  EXPECT_EQ(objects->size(), 3u);
}

TEST_F(SqliteCatalogTest, RoutinesAreNotSupported) {
  auto routines = db().get_routine_list(std::nullopt, std::nullopt, {});
  // Listing routines succeeds with an empty table, while asking for or saving one is an error, so
  // browsing a schema does not fail on SQLite.
  ASSERT_TRUE(routines.ok());
  EXPECT_EQ(to_json_compact(routines.value()),
            R"({"columns":["Name","Type"],"columnTypes":["TEXT","TEXT"],"rows":[],"affectedRows":0,)"
            R"("executionTimeMs":0,"primaryKeys":[],"tableName":null})");
  auto definition = db().get_routine_definition("p", "PROCEDURE", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(definition.ok());
  EXPECT_EQ(definition.error(), "Stored procedures and functions are not supported in SQLite via SQL.");
  // The body is a valid statement on purpose: had it been run, the count of catalog entries below
  // would be 1.
  auto saved = db().save_routine(RoutineDefinition{"p", "PROCEDURE", "CREATE TABLE z(a)", {}, {}}, {});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Stored procedures and functions are not supported in SQLite via SQL.");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master"), "0");
  // The table does not exist here, and the answer is still a success with an empty list.
  auto indexes = db().get_table_indexes("t", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(indexes.ok());
  EXPECT_TRUE(indexes->indexes.empty());
}

}  // namespace
}  // namespace kavrin::db::sqlite
