// Catalog listings: every strategy against MariaDB (they all read plain
// information_schema), the table and routine list views, and bound names.

#include <gtest/gtest.h>

#include <set>

#include "db/mysql/backend.hpp"
#include "db/mysql/catalog_assembly.hpp"
#include "db/mysql/legacy.hpp"
#include "db/mysql/v8.hpp"
#include "db/mysql/v84.hpp"
#include "mysql_fixture.hpp"

namespace kavrin::mysql::testing {
namespace {

using Strings = std::vector<std::string>;

// Renders a listing as one compact JSON string, so a single comparison covers object order, field
// values and the difference between null and an empty string.
std::string objects_json(const std::vector<DbObject>& objects) { return to_json_compact(objects); }

// Fills db_ with a commented table, an uncommented one, a view, a function and a procedure. The
// names are picked for sorting: by name alone the relations come as a, b, z, but with base tables
// ahead of views they come as a, z, b.
class MySqlCatalog : public MySqlServerTest {
 protected:
  void SetUp() override {
    MySqlServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so this one
    // has to stop itself before it runs exec without a usable server.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string q = quote(db_);
    exec("CREATE TABLE " + q + ".a (id INT) COMMENT 'c'");
    exec("CREATE TABLE " + q + ".z (id INT, name VARCHAR(5))");
    exec("CREATE VIEW " + q + ".b AS SELECT id FROM " + q + ".a");
    exec("CREATE FUNCTION " + q + ".f() RETURNS INT RETURN 1");
    exec("CREATE PROCEDURE " + q + ".p() SELECT 1");
  }

  // The doubled braces are fmt escapes, and {0} is the database name. Relations are sorted by name
  // across kinds, then the routines follow. A table without a comment has "" as its description,
  // while views and routines have null, and routines have null instead of a column list.
  std::string expected_for(const std::string& db) {
    return fmt::format(
        R"([{{"name":"a","objectType":"table","schema":null,"catalog":"{0}","description":"c","parent":null,)"
        R"("columns":[{{"name":"id","dataType":"int"}}]}},)"
        R"({{"name":"b","objectType":"view","schema":null,"catalog":"{0}","description":null,"parent":null,)"
        R"("columns":[{{"name":"id","dataType":"int"}}]}},)"
        R"({{"name":"z","objectType":"table","schema":null,"catalog":"{0}","description":"","parent":null,)"
        R"("columns":[{{"name":"id","dataType":"int"}},{{"name":"name","dataType":"varchar"}}]}},)"
        R"({{"name":"f","objectType":"function","schema":null,"catalog":"{0}","description":null,"parent":null,)"
        R"("columns":null}},)"
        R"({{"name":"p","objectType":"procedure","schema":null,"catalog":"{0}","description":null,"parent":null,)"
        R"("columns":null}}])",
        db);
  }
};

TEST_F(MySqlCatalog, OneDatabaseThroughTheChosenStrategy) {
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  // No database is passed here: the listing is confined to db_ because the backend was opened with
  // it.
  auto objects = db->get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  EXPECT_EQ(objects_json(*objects), expected_for(db_));

  // The legacy strategy runs on the same pool and has to give the same text, byte for byte.
  auto legacy = legacy::get_objects(db->pool(), db_, {});
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(objects_json(*legacy), expected_for(db_));
}

TEST_F(MySqlCatalog, NewerStrategyListsBaseTablesBeforeViews) {
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  // Called directly, so the result does not depend on which strategy the backend picks for this
  // server.
  auto objects = v84::get_objects_v84(db->pool(), db_, {});
  ASSERT_TRUE(objects.ok()) << objects.error();
  Strings order;
  for (const auto& o : *objects) order.push_back(o.name + ":" + o.object_type);
  // z ahead of b is what tells this order from the one in expected_for, where the view stands
  // between the two tables.
  EXPECT_EQ(order, (Strings{"a:table", "z:table", "b:view", "f:function", "p:procedure"}));
  // Index 2 is the view b, whose description stays absent; index 0 is table a with its comment.
  EXPECT_EQ((*objects)[2].description, std::nullopt);
  EXPECT_EQ((*objects)[0].description, "c");
}

TEST_F(MySqlCatalog, AllDatabasesWithoutAConfiguredOne) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  for (auto strategy : {0, 1}) {
    // Pass 0 takes the backend's own choice, pass 1 calls v84 with no database. Over all databases
    // v84 is held to the mixed order a, b, z, unlike its form for one database.
    auto objects = strategy == 0 ? db->get_objects({}) : v84::get_objects_v84(db->pool(), std::nullopt, {});
    ASSERT_TRUE(objects.ok()) << objects.error();
    std::vector<DbObject> ours;
    // The server may hold other databases, so the exact comparison is made on the objects of db_
    // alone, while the check for system schemas runs over the whole listing.
    for (const auto& o : *objects) {
      EXPECT_NE(o.catalog, "mysql");
      EXPECT_NE(o.catalog, "information_schema");
      if (o.catalog == db_) ours.push_back(o);
    }
    // Tables and views by database and name, then routines by database and name.
    EXPECT_EQ(objects_json(ours), expected_for(db_)) << strategy;
  }
}

TEST_F(MySqlCatalog, WorkInNamedDatabasesLeavesTheListingOfAll) {
  const std::string other = scratch_database("w");
  exec("CREATE TABLE " + quote(other) + ".o (id INT PRIMARY KEY)");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  // A query and a designer save, each in its own database, on every connection the pool has.
  for (int i = 0; i < 3; ++i) {
    // The third argument names the database for this one statement; the backend itself was opened
    // without any.
    ASSERT_TRUE(db->execute_query("SELECT 1", std::nullopt, db_, std::nullopt, {}).ok());
    TableDefinition table;
    // The three tables go into the same database, so each needs its own name or the second create
    // would fail.
    table.name = "made_" + std::to_string(i);
    table.catalog = other;
    // After name and type the flags are nullable, primary key and auto-increment.
    table.columns.push_back(TableColumn{"id", "int", false, true, false});
    ASSERT_TRUE(db->create_table(table, {}).ok());
  }
  // No connection stays in the database its last operation named.
  auto current = db->execute_query("SELECT DATABASE() AS d", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(current.ok()) << current.error();
  // DATABASE() is NULL when a session has no default database, so a leftover db_ or other would
  // show up here.
  EXPECT_TRUE(to_json_value(*current)["rows"][0]["d"].is_null()) << to_json_value(*current).dump();
  // Had the listing followed a connection's leftover database, one of the two names looked for
  // below would be missing.
  auto objects = db->get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  std::set<std::string> catalogs;
  for (const auto& o : *objects) catalogs.insert(o.catalog.value_or(""));
  EXPECT_TRUE(catalogs.contains(db_));
  EXPECT_TRUE(catalogs.contains(other));

  // A connection opened in a database goes back to it.
  auto in_db = open_backend(db_);
  ASSERT_TRUE(in_db);
  ASSERT_TRUE(in_db->execute_query("SELECT 1", std::nullopt, other, std::nullopt, {}).ok());
  // An empty string counts as no database named, so the statement runs in the connection's home
  // db_ and not in the one used just before.
  auto home = in_db->execute_query("SELECT DATABASE() AS d", std::nullopt, std::string(), std::nullopt, {});
  ASSERT_TRUE(home.ok()) << home.error();
  EXPECT_EQ(to_json_value(*home)["rows"][0]["d"], db_);
}

TEST_F(MySqlCatalog, DatabaseNameWithQuotesIsBound) {
  // The apostrophe would end a string literal and the backtick a quoted identifier. Use the
  // returned name from here on, not the literal passed in.
  const std::string odd = scratch_database("o'q`x");
  exec("CREATE TABLE " + quote(odd) + ".x (v INT)");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  // Both functions share one signature, so their addresses fit one list and go through the same
  // checks.
  for (auto* get : {&v8::get_objects_for_db, &v84::get_objects_for_db}) {
    auto objects = get(db->pool(), odd, {});
    ASSERT_TRUE(objects.ok()) << objects.error();
    // Fatal on purpose: the lines below index the first object.
    ASSERT_EQ(objects->size(), 1u);
    EXPECT_EQ((*objects)[0].name, "x");
    EXPECT_EQ((*objects)[0].catalog, odd);
  }
}

// Plain TEST with hand-built results, so no server is needed and rows can hold values that a real
// catalog would hardly return.
TEST(MySqlCatalogAssembly, TablesWithoutColumnRowsAndOddRows) {
  using catalog::Reading;
  // Fields get a name and nothing else; the cells are optional, with nullopt standing for SQL
  // NULL.
  auto text_rows = [](Strings names, std::vector<std::vector<OptBytes>> rows) {
    TextResult r;
    for (auto& n : names) r.fields.push_back(FieldMeta{n});
    r.rows = std::move(rows);
    return r;
  };
  // The row with an empty name is dropped, which leaves t1, v1 and t2. The last comment is the
  // single byte 0xFF, which is not valid UTF-8.
  const TextResult tables = text_rows({"n", "tp", "c"}, {{std::string("t1"), std::string("BASE TABLE"), std::nullopt},
                                                         {std::string(""), std::string("BASE TABLE"), std::string()},
                                                         {std::string("v1"), std::string("SYSTEM VIEW"), std::string("x")},
                                                         {std::string("t2"), std::string("BASE TABLE"), std::string("\xff")}});
  // Columns are matched to tables by name. The rows for "" and "gone" have no listed table to
  // join, and they must not create one.
  const TextResult columns = text_rows({"t", "c", "d"}, {{std::string("v1"), std::string("a"), std::string("int")},
                                                         {std::string(""), std::string("b"), std::string("int")},
                                                         {std::string("gone"), std::string("c"), std::string("int")}});
  // The type is matched without regard to case, as "function" shows. The EVENT row and the
  // nameless procedure are dropped, so f alone remains.
  const TextResult routines = text_rows({"n", "t"}, {{std::string("f"), std::string("function")},
                                                     {std::string("e"), std::string("EVENT")},
                                                     {std::string(""), std::string("PROCEDURE")}});
  // The two readings agree on these rows except for the undecodable comment: TextOnly leaves it
  // absent, Lenient puts a replacement character in its place.
  for (Reading reading : {Reading::TextOnly, Reading::Lenient}) {
    catalog::ColumnGroups groups(columns, false, reading);
    std::vector<DbObject> out;
    const catalog::Scope scope{std::string("d")};
    catalog::append_tables_and_views(out, tables, scope, groups, reading);
    catalog::append_routines(out, routines, scope, reading);
    // Three relations and one routine: t1, v1, t2, f.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].name, "t1");
    EXPECT_FALSE(out[0].columns);      // no column row: absent, not empty
    EXPECT_FALSE(out[0].description);  // NULL comment
    // "SYSTEM VIEW" is reported as a plain view, and its comment "x" is dropped because views
    // carry no description.
    EXPECT_EQ(out[1].object_type, "view");
    EXPECT_FALSE(out[1].description);
    ASSERT_TRUE(out[1].columns);
    EXPECT_EQ(out[1].columns->size(), 1u);
    if (reading == Reading::TextOnly) {
      EXPECT_FALSE(out[2].description);  // undecodable comment
    } else {
      // These three bytes are U+FFFD in UTF-8.
      EXPECT_EQ(out[2].description, "\xEF\xBF\xBD");
    }
    EXPECT_EQ(out[3].name, "f");
    EXPECT_EQ(out[3].object_type, "function");
    EXPECT_EQ(out[3].catalog, "d");
  }
}

TEST_F(MySqlCatalog, TableListAndRoutineList) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto tables = db->get_table_list(db_, std::nullopt, {});
  ASSERT_TRUE(tables.ok()) << tables.error();
  EXPECT_EQ(tables->columns, (Strings{"Name", "Engine", "Rows", "Data Length", "Auto Increment", "Modified At",
                                      "Collation", "Comment"}));
  const Json rows = to_json_value(*tables)["rows"];
  ASSERT_EQ(rows.size(), 3u);  // views are listed too
  EXPECT_EQ(rows[0]["Name"], "a");
  EXPECT_EQ(rows[0]["Comment"], "c");
  // The row count in information_schema can be an estimate, so its type is checked and not its
  // value.
  EXPECT_TRUE(rows[0]["Rows"].is_number());
  EXPECT_EQ(rows[1]["Name"], "b");
  // A listing is not the rows of one table, so it names neither a key nor a source table.
  EXPECT_TRUE(tables->primary_keys.empty());
  EXPECT_FALSE(tables->table_name);

  // An empty catalog is used as it is, even with a schema.
  auto empty = db->get_table_list(std::string(), db_, {});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());
  // An absent catalog, unlike an empty one, falls back to the schema, so the same three relations
  // come back.
  auto by_schema = db->get_table_list(std::nullopt, db_, {});
  ASSERT_TRUE(by_schema.ok());
  EXPECT_EQ(by_schema->rows.size(), 3u);

  auto routines = db->get_routine_list(db_, std::nullopt, {});
  ASSERT_TRUE(routines.ok()) << routines.error();
  EXPECT_EQ(routines->columns, (Strings{"Name", "Type", "Return Type", "Created At", "Modified At", "Comment"}));
  const Json r = to_json_value(*routines)["rows"];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["Name"], "f");
  EXPECT_EQ(r[0]["Type"], "FUNCTION");
  EXPECT_EQ(r[0]["Return Type"], "int");
  EXPECT_EQ(r[1]["Type"], "PROCEDURE");
  // Times are given with an explicit UTC offset.
  EXPECT_TRUE(r[0]["Created At"].get<std::string>().ends_with("+00:00"));
}

TEST(MySqlCatalogStatements, BindTheDatabaseAndSkipSystemSchemas) {
  // The placeholder shows that the database name is bound as a parameter and not pasted into the
  // text.
  for (std::string_view sql : {v8::kTablesForDb, v8::kColumnsForDb, v8::kRoutinesForDb, v84::kBaseTablesForDb,
                               v84::kViewsForDb}) {
    EXPECT_NE(sql.find("= ?"), std::string_view::npos) << sql;
  }
  // The type is not selected, since the WHERE clause already fixes it to base tables.
  EXPECT_TRUE(v84::kBaseTablesForDb.starts_with("SELECT TABLE_NAME as n, TABLE_COMMENT as c FROM"));
  EXPECT_NE(v84::kBaseTablesForDb.find("TABLE_TYPE = 'BASE TABLE'"), std::string_view::npos);
  EXPECT_NE(v84::kViewsForDb.find("TABLE_TYPE = 'VIEW'"), std::string_view::npos);
  // Without a database to bind, these statements leave out the four system schemas by name. The
  // match is on exact text, so even a space after a comma would fail it.
  for (std::string_view sql : {v8::kTablesAllDbs, v8::kColumnsAllDbs, v8::kRoutinesAllDbs}) {
    EXPECT_NE(sql.find("NOT IN ('information_schema','performance_schema','mysql','sys')"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace kavrin::mysql::testing
