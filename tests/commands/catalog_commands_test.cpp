// The catalog, definition, row-edit and DDL commands and the export stash
// through the dispatcher, over a real SQLite file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "commands/dispatcher.hpp"
#include "db_manager/db_manager.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kavrin::commands {
namespace {

// Runs the full command table against one connection registry. The constructor opens nothing, so a
// test can check closed ids or the stash alone; tests that need data call open_people() first and
// then read the rows back with names() to see whether an edit took effect.
class CatalogCommandsTest : public ::testing::Test {
 protected:
  CatalogCommandsTest() {
    app.state.manage(db);
    dispatcher = std::make_unique<CommandDispatcher>(std::make_shared<CommandTable>(build_command_table()),
                                                     app.handle);
  }

  // A successful value is JSON text, so a string result keeps its quotes, as in `ok "CREATE
  // TABLE`, and a command without a result answers `ok null`.
  std::string answer(std::string_view name, const Json& args) {
    auto reply = dispatcher->invoke(name, args);
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  }

  // An open connection "c1" to a new file holding `people` with three rows.
  void open_people() {
    std::string path = (dir.path() / "people.db").string();
    // The file has to exist before connecting; SQLite accepts an empty file as an empty database.
    std::fclose(std::fopen(path.c_str(), "w"));
    Json config = {{"id", "c1"}, {"name", "n"}, {"dbType", "sqlite"}, {"host", path}, {"port", 0}, {"user", ""}};
    // A failed ASSERT here returns from the helper only, and the calling test would go on without
    // its data.
    ASSERT_EQ(answer("connect", {{"config", config}}), R"j(ok {"serverVersion":"Local"})j");
    for (const char* statement : {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)",
                                  "INSERT INTO people VALUES (1, 'Ann'), (2, 'Bob'), (3, 'Cy')"}) {
      ASSERT_EQ(answer("execute_query", {{"id", "c1"}, {"query", statement}}).substr(0, 2), "ok") << statement;
    }
  }

  // Cuts the reply from the rows key through the first closing bracket, which drops varying fields
  // such as the execution time. This works while no name contains `]`. Sorting by id keeps the
  // order fixed.
  std::string names() {
    std::string rows = answer("execute_query", {{"id", "c1"}, {"query", "SELECT name FROM people ORDER BY id"}});
    auto start = rows.find("\"rows\":");
    return rows.substr(start, rows.find(']', start) - start + 1);
  }

  testing::TempDir dir;
  testing::AppFixture app;
  // The initializer runs before the constructor body, which hands the same registry to the
  // application state.
  std::shared_ptr<DbManager> db = std::make_shared<DbManager>();
  std::unique_ptr<CommandDispatcher> dispatcher;
};

// The extra pair of braces around the column makes columns an array with one object in it, rather
// than the object itself.
const Json kTable = {{"name", "t2"},
                     {"columns", {{{"name", "id"}, {"dataType", "INTEGER"}, {"isNullable", false},
                                   {"isPrimaryKey", true}, {"isAutoIncrement", false}}}}};

TEST_F(CatalogCommandsTest, WellFormedCallsOnAClosedIdAnswerNotConnected) {
  const Json view = {{"name", "v"}, {"definition", "SELECT 1"}};
  const Json routine = {{"name", "r"}, {"routineType", "FUNCTION"}, {"definition", "x"}};
  // Each argument set must parse, otherwise the reply would be an argument error instead. Across
  // the calls catalog and schema are given as null, as an empty string and not at all, and
  // generate_table_sql comes without an old definition; all of these are accepted.
  const std::pair<const char*, Json> calls[] = {
      {"execute_query", {{"id", "nope"}, {"query", "SELECT 1"}}},
      {"get_table_list", {{"id", "nope"}, {"catalog", nullptr}, {"schema", ""}}},
      {"get_routine_list", {{"id", "nope"}}},
      {"get_table_definition", {{"id", "nope"}, {"tableName", "t"}}},
      {"get_table_indexes", {{"id", "nope"}, {"tableName", "t"}, {"schema", "s"}}},
      {"get_view_definition", {{"id", "nope"}, {"name", "v"}}},
      {"get_routine_definition", {{"id", "nope"}, {"name", "r"}, {"routineType", "PROCEDURE"}}},
      {"insert_row", {{"id", "nope"}, {"tableName", "t"}, {"data", {{"a", 1}}}}},
      {"update_row", {{"id", "nope"}, {"tableName", "t"}, {"pks", {{"id", 1}}}, {"column", "c"}, {"value", 2}}},
      {"create_table", {{"id", "nope"}, {"definition", kTable}}},
      {"alter_table", {{"id", "nope"}, {"oldDefinition", kTable}, {"newDefinition", kTable}}},
      {"generate_table_sql", {{"id", "nope"}, {"newDefinition", kTable}}},
      {"save_view", {{"id", "nope"}, {"definition", view}}},
      {"save_routine", {{"id", "nope"}, {"definition", routine}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(answer(name, args), "err Not connected") << name;
}

TEST_F(CatalogCommandsTest, SqliteAnswers) {
  open_people();
  // SQLite uses an INTEGER PRIMARY KEY column as the row id itself and builds no separate index,
  // so the list is empty although the table has a key.
  EXPECT_EQ(answer("get_table_indexes", {{"id", "c1"}, {"tableName", "people"}}),
            R"j(ok {"indexes":[],"foreignKeys":[]})j");
  EXPECT_EQ(answer("get_routine_definition", {{"id", "c1"}, {"name", "r"}, {"routineType", "FUNCTION"}}),
            "err Stored procedures and functions are not supported in SQLite via SQL.");
  // The backend's refusal leaves the connection usable.
  EXPECT_EQ(names(), R"j("rows":[{"name":"Ann"},{"name":"Bob"},{"name":"Cy"}])j");

  // For this command a missing old definition and a null one mean the same: produce the statement
  // that creates the table.
  std::string create = answer("generate_table_sql", {{"id", "c1"}, {"newDefinition", kTable}});
  EXPECT_EQ(create.rfind("ok \"CREATE TABLE", 0), 0u) << create;
  EXPECT_EQ(answer("generate_table_sql", {{"id", "c1"}, {"oldDefinition", nullptr}, {"newDefinition", kTable}}),
            create);
  // Unlike above, alter_table requires the old definition, and a missing key and a null value give
  // two different errors.
  EXPECT_EQ(answer("alter_table", {{"id", "c1"}, {"newDefinition", kTable}}),
            "err invalid args `oldDefinition` for command `alter_table`: command alter_table missing required key "
            "oldDefinition");
  EXPECT_EQ(answer("alter_table", {{"id", "c1"}, {"oldDefinition", nullptr}, {"newDefinition", kTable}}),
            "err invalid args `oldDefinition` for command `alter_table`: invalid type: null, expected struct "
            "TableDefinition");

  EXPECT_EQ(answer("create_table", {{"id", "c1"}, {"definition", kTable}}), "ok null");
  // Read back from the database, the definition has fields that kTable never set: the default
  // value comes as an empty string, the other unset ones as null.
  EXPECT_EQ(answer("get_table_definition", {{"id", "c1"}, {"tableName", "t2"}}),
            R"j(ok {"name":"t2","columns":[{"name":"id","dataType":"INTEGER","isNullable":false,"isPrimaryKey":true,)j"
            R"j("isAutoIncrement":false,"defaultValue":"","comment":null,"length":null,"collation":null}],)j"
            R"j("catalog":null,"schema":null,"comment":null,"collation":null})j");
}

TEST_F(CatalogCommandsTest, UpdateWithoutKeyValuesIsRefusedAndNoRowChanges) {
  open_people();
  // The shared arguments leave out pks, so each variant below has to add its own. Should an update
  // run without a key condition, "everyone" would show up in all three rows.
  const Json base = {{"id", "c1"}, {"tableName", "people"}, {"column", "name"}, {"value", "everyone"}};
  Json empty = base;
  empty["pks"] = Json::object();
  EXPECT_EQ(answer("update_row", empty),
            "err Cannot update a row without its primary key values: the table needs a primary key to be edited");
  // Refused before the connection is looked up, so also for a closed id.
  empty["id"] = "nope";
  EXPECT_EQ(answer("update_row", empty).rfind("err Cannot update a row without its primary key values", 0), 0u);
  EXPECT_EQ(names(), R"j("rows":[{"name":"Ann"},{"name":"Bob"},{"name":"Cy"}])j");

  Json keyed = base;
  // The key is given as a number but quoted as '2' in the reported statement. It still matches,
  // because SQLite converts the text to the column's integer type when comparing, and just the
  // second row changes.
  keyed["pks"] = {{"id", 2}};
  EXPECT_EQ(answer("update_row", keyed),
            R"j(ok {"affectedRows":1,"query":"UPDATE `people` SET `name` = 'everyone' WHERE `id` = '2'"})j");
  EXPECT_EQ(names(), R"j("rows":[{"name":"Ann"},{"name":"everyone"},{"name":"Cy"}])j");
}

TEST_F(CatalogCommandsTest, StashWithoutColumnsAnswersAnEmptyList) {
  // Null means that nothing has been stashed yet, while the empty list further down means a
  // stashed result that has no columns. A caller can tell the two apart, and neither needs a
  // connection.
  EXPECT_EQ(answer("get_stashed_export_info", Json::object()), "ok null");
  const Json data = {{"columns", Json::array()}, {"columnTypes", Json::array()}, {"rows", Json::array()},
                     {"affectedRows", 5},        {"executionTimeMs", 1},         {"primaryKeys", Json::array()}};
  EXPECT_EQ(answer("set_export_data", {{"data", data}}), "ok null");
  EXPECT_EQ(answer("get_stashed_export_info", Json::object()), "ok []");
}

}  // namespace
}  // namespace kavrin::commands
