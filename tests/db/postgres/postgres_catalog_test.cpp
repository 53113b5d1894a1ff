/*
 * Runs the Postgres backend's catalog calls against a real server: designs are turned into DDL and
 * applied, then tables, views and routines are read back and compared. Most tests prepare objects
 * with exec, act through db_, and read the definition again to see what the server actually holds.
 * Several pass a loaded definition back as the old side of an alter, so what reading returns must
 * also be valid input for generating SQL.
 */
#include <gtest/gtest.h>

#include "db/postgres/postgres_fixture.hpp"
#include "db/postgres/table_ddl.hpp"

namespace kavrin::db::postgres {
namespace {

using PostgresCatalog = PostgresFixture;

// Leaves the schema unset and uses quotes in both comments, so the test covers the default schema
// and the escaping together.
TableDefinition items_design() {
  TableDefinition t;
  t.name = "items";
  TableColumn id;
  id.name = "id";
  id.data_type = "integer";
  id.is_nullable = false;
  id.is_primary_key = true;
  id.is_auto_increment = true;
  // An integer's length is its precision in bits, as the catalog reports it. It must not reach the
  // statement, where the column is written as plain SERIAL.
  id.length = "32";
  TableColumn title;
  title.name = "title";
  title.data_type = "varchar";
  title.default_value = "'x'";
  title.comment = "it's";
  title.length = "50";
  t.columns = {id, title};
  t.comment = "O'Brien's table";
  return t;
}

TEST_F(PostgresCatalog, DesignedTableIsCreatedAndReadsBackUnchanged) {
  auto sql = db_->generate_table_sql(std::nullopt, items_design(), {});
  ASSERT_TRUE(sql.ok());
  // The statements are joined by a semicolon and a line break, with none after the last. Comments
  // need statements of their own, because Postgres has no comment clause inside CREATE TABLE.
  EXPECT_EQ(*sql,
            "CREATE TABLE \"items\" (\"id\" SERIAL NOT NULL, \"title\" varchar(50) DEFAULT 'x', PRIMARY KEY (\"id\"));\n"
            "COMMENT ON TABLE \"items\" IS 'O''Brien''s table';\n"
            "COMMENT ON COLUMN \"items\".\"title\" IS 'it''s'");
  Status created = db_->create_table(items_design(), {});
  ASSERT_TRUE(created.ok()) << created.error();

  auto def = db_->get_table_definition("items", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(def.ok()) << def.error();
  // The design named no schema, so the one the table landed in is filled in on reading.
  EXPECT_EQ(def->schema, "public");
  ASSERT_EQ(def->columns.size(), 2u);
  const TableColumn& id = def->columns[0];
  EXPECT_TRUE(id.is_auto_increment);
  EXPECT_TRUE(id.is_primary_key);
  EXPECT_FALSE(id.is_nullable);
  EXPECT_EQ(id.length, "32");
  const TableColumn& title = def->columns[1];
  // The server reports its own name for varchar, and the default below comes back with a cast
  // added. Comparing the design's text with the loaded text would therefore show differences that
  // are not real.
  EXPECT_EQ(title.data_type, "character varying");
  EXPECT_EQ(title.length, "50");
  EXPECT_EQ(title.default_value, "'x'::character varying");
  EXPECT_EQ(title.comment, "it's");
  EXPECT_FALSE(title.is_primary_key);

  // With the loaded definition on both sides nothing differs, and the result is a success holding
  // empty text.
  auto same = db_->generate_table_sql(*def, *def, {});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, "");

  // A column added after the loaded integer one keeps a valid type for both.
  TableDefinition changed = *def;
  changed.columns[0].name = "key";
  Status altered = db_->alter_table(*def, changed, {});
  ASSERT_TRUE(altered.ok()) << altered.error();
}

TEST_F(PostgresCatalog, TurningOnAutoIncrementCreatesAndOwnsTheSequence) {
  // The table is outside public, so statements with unqualified names find it only if the search
  // path points to s.
  exec("CREATE SCHEMA s; CREATE TABLE s.t (n integer NOT NULL, v text)");
  auto def = db_->get_table_definition("t", std::nullopt, "s", {});
  ASSERT_TRUE(def.ok()) << def.error();
  TableDefinition on = *def;
  on.columns[0].is_auto_increment = true;
  // The order matters: the sequence must exist before the default can refer to it and before it
  // can be given an owner. None of the names carries a schema, so alter_table has to set the
  // search path itself.
  const auto statements = get_alter_table_sql(*def, on);
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "CREATE SEQUENCE IF NOT EXISTS \"t_n_seq\"",
                            "ALTER TABLE \"t\" ALTER COLUMN \"n\" SET DEFAULT nextval('\"t_n_seq\"'::regclass)",
                            "ALTER SEQUENCE \"t_n_seq\" OWNED BY \"t\".\"n\""}));
  // Run on the design's schema, whatever path the pooled connection had.
  ASSERT_TRUE(db_->execute_query("SELECT 1", std::nullopt, std::nullopt, "public", {}).ok());
  Status altered = db_->alter_table(*def, on, {});
  ASSERT_TRUE(altered.ok()) << altered.error();
  // No value is given for n, which is NOT NULL, so the insert works only if the new default draws
  // from the sequence.
  auto ins = db_->insert_row("t", {{"v", "a"}}, std::nullopt, "s", {});
  ASSERT_TRUE(ins.ok()) << ins.error();
  auto read = db_->get_table_definition("t", std::nullopt, "s", {});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->columns[0].is_auto_increment);

  // The same two designs the other way round, with the freshly read one as the old side, so the
  // flag goes from on to off.
  Status off = db_->alter_table(*read, *def, {});
  ASSERT_TRUE(off.ok()) << off.error();
  // pg_class covers every schema in the database, so a sequence left behind in public would be
  // counted as well.
  auto seq = db_->execute_query("SELECT count(*) AS n FROM pg_class WHERE relname = 't_n_seq'", std::nullopt,
                                std::nullopt, std::nullopt, {});
  ASSERT_TRUE(seq.ok()) << seq.error();
  EXPECT_EQ(seq->rows.row_json(0, seq->columns)["n"], 0);
}

TEST_F(PostgresCatalog, ARefusedAlterChangesNothing) {
  exec("CREATE TABLE t (a text, b text); INSERT INTO t VALUES ('x', 'y')");
  auto def = db_->get_table_definition("t", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(def.ok()) << def.error();
  // The changes are of three kinds: one that could succeed, one that must fail and one that would
  // come later. This shows whether the first survives the failure of the second.
  TableDefinition next = *def;
  next.columns[0].is_nullable = false;     // would apply
  next.columns[1].data_type = "integer";   // 'y' cannot be cast: fails
  next.comment = "never";                  // not reached
  Status altered = db_->alter_table(*def, next, {});
  ASSERT_FALSE(altered.ok());
  // The server's message names the type that 'y' could not be turned into, so its text has to
  // reach the caller.
  EXPECT_NE(altered.error().find("integer"), std::string::npos) << altered.error();
  auto read = db_->get_table_definition("t", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  // One transaction: the change before the failure was rolled back with it.
  EXPECT_TRUE(read->columns[0].is_nullable);
  EXPECT_EQ(read->columns[1].data_type, "text");
  // The connection went back usable, outside any transaction.
  auto after = db_->execute_query("SELECT count(*) AS n FROM t", std::nullopt, std::nullopt, std::nullopt, {});
  // Postgres refuses further statements in a failed transaction until it is rolled back, so
  // success here shows that the rollback took place.
  ASSERT_TRUE(after.ok()) << after.error();
}

TEST_F(PostgresCatalog, RenamedColumnsKeepTheirRowsAndTheKey) {
  exec("CREATE TABLE r (id integer PRIMARY KEY, name text, qty integer); INSERT INTO r VALUES (1, 'one', 5), (2, 'two', 7)");
  auto def = db_->get_table_definition("r", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(def.ok()) << def.error();
  TableDefinition next = *def;
  // The old names are recorded before any are changed. They let a new name be matched to an
  // existing column, where dropping one column and adding another would lose its values.
  for (auto& c : next.columns) c.original_name = c.name;
  next.columns[0].name = "rid";        // the key column renamed
  next.columns[1].name = "label";      // renamed only
  next.columns[2].name = "amount";     // renamed and widened
  // This column changes in two ways at once, so the type change has to reach the same column as
  // the rename.
  next.columns[2].data_type = "bigint";
  Status altered = db_->alter_table(*def, next, {});
  ASSERT_TRUE(altered.ok()) << altered.error();
  auto rows = db_->execute_query("SELECT rid, label, amount FROM r ORDER BY rid", std::nullopt, std::nullopt,
                                 std::nullopt, {});
  ASSERT_TRUE(rows.ok()) << rows.error();
  // The comparison is on text, so the order of the columns counts as well as their values.
  EXPECT_EQ(to_json_value(*rows)["rows"].dump(), R"([{"rid":1,"label":"one","amount":5},{"rid":2,"label":"two","amount":7}])");
  auto read = db_->get_table_definition("r", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  // The key follows the column to its new name without being declared again.
  EXPECT_TRUE(read->columns[0].is_primary_key);
  EXPECT_EQ(read->columns[2].data_type, "bigint");
}

TEST_F(PostgresCatalog, TableAndRoutineLists) {
  exec("CREATE TABLE e (id int); COMMENT ON TABLE e IS 'c'; CREATE VIEW ve AS SELECT 1 AS x;"
       "CREATE FUNCTION f() RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT 1'");
  auto tables = db_->get_table_list(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(tables.ok()) << tables.error();
  EXPECT_EQ(tables->columns, (std::vector<std::string>{"Name", "Rows", "Comment"}));
  // The view ve is in the same schema but is not listed, so one row is right.
  ASSERT_EQ(tables->rows.size(), 1u);
  Json row = tables->rows.row_json(0, tables->columns);
  EXPECT_EQ(row["Name"], "e");
  EXPECT_EQ(row["Comment"], "c");
  // Just the type is checked, not the number itself.
  EXPECT_TRUE(row["Rows"].is_number_integer());

  // An absent schema falls back to the default one, but an empty name is taken literally and
  // matches nothing. The result is an empty list, not an error.
  auto none = db_->get_table_list(std::nullopt, "", {});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->rows.empty());

  auto routines = db_->get_routine_list(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(routines.ok()) << routines.error();
  EXPECT_EQ(routines->columns, (std::vector<std::string>{"Name", "Type", "Result Type", "Returns Set", "Language",
                                                          "Volatility", "Comment"}));
  ASSERT_EQ(routines->rows.size(), 1u);
  // A routine without a comment gives null, not empty text, and Returns Set is a real boolean.
  EXPECT_EQ(routines->rows.row_json(0, routines->columns),
            Json::parse(R"({"Name":"f","Type":"FUNCTION","Result Type":"integer","Returns Set":false,
                            "Language":"sql","Volatility":"IMMUTABLE","Comment":null})"));
}

TEST_F(PostgresCatalog, ObjectsListTablesViewsAndRoutinesWithColumns) {
  exec("CREATE SCHEMA s; CREATE TABLE s.t (a int, b text); COMMENT ON TABLE s.t IS 'tee';"
       "CREATE VIEW public.v AS SELECT 1 AS x; CREATE FUNCTION s.g() RETURNS int LANGUAGE sql AS 'SELECT 2'");
  auto objects = db_->get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  Json all = Json::array();
  for (const auto& o : *objects) all.push_back(to_json_value(o));
  ASSERT_EQ(objects->size(), 3u) << all.dump();
  // Tables and views first, in the server's order, then routines.
  Json t, v;
  // The order of the first two objects is left open, so they are told apart by name. Anything not
  // called t lands in v.
  for (size_t i = 0; i < 2; ++i) (all[i]["name"] == "t" ? t : v) = all[i];
  // The catalog is the scratch database, whose name comes from the fixture, so it is inserted into
  // the expected text.
  EXPECT_EQ(t, Json::parse(R"({"name":"t","objectType":"table","schema":"s","catalog":")" + scratch_->name() +
                           R"(","description":"tee","parent":null,"columns":[{"name":"a","dataType":"integer"},
                           {"name":"b","dataType":"text"}]})"));
  EXPECT_EQ(v["objectType"], "view");
  EXPECT_EQ(v["columns"], Json::parse(R"([{"name":"x","dataType":"integer"}])"));
  // A routine has null for its columns, not an empty list.
  EXPECT_EQ(all[2], Json::parse(R"({"name":"g","objectType":"function","schema":"s","catalog":")" + scratch_->name() +
                                R"(","description":null,"parent":null,"columns":null})"));
}

TEST_F(PostgresCatalog, ViewsAndRoutinesReadAndSave) {
  exec("CREATE SCHEMA s");
  // The view's text names no schema, so the separate schema field must decide where it is created.
  Status saved = db_->save_view(ViewDefinition{"v", "CREATE OR REPLACE VIEW v AS SELECT 1 AS x", std::nullopt, "s"}, {});
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto view = db_->get_view_definition("v", std::nullopt, "s", {});
  ASSERT_TRUE(view.ok()) << view.error();
  // The body is the server's own rendering of the query, with its leading space and final
  // semicolon. The header is built with the schema and name quoted, so the text can be run again
  // to replace the view.
  EXPECT_EQ(view->definition, "CREATE OR REPLACE VIEW \"s\".\"v\" AS\n SELECT 1 AS x;");
  EXPECT_EQ(view->schema, "s");

  // With no schema given the lookup goes to public, and the message shows the full name it tried.
  auto missing = db_->get_view_definition("nope", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("\"public.nope\" does not exist"), std::string::npos) << missing.error();

  Status bad = db_->save_view(ViewDefinition{"w", "CREATE VIEW w AS SELECT nothing", std::nullopt, std::nullopt}, {});
  ASSERT_FALSE(bad.ok());
  // The prefix says which action failed, and the server's message follows unchanged.
  EXPECT_TRUE(bad.error().starts_with("Failed to save view: ERROR:  column \"nothing\" does not exist")) << bad.error();

  Status routine = db_->save_routine(
      RoutineDefinition{"f", "FUNCTION", "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 3'", std::nullopt, "s"},
      {});
  ASSERT_TRUE(routine.ok()) << routine.error();
  auto def = db_->get_routine_definition("f", "FUNCTION", std::nullopt, "s", {});
  ASSERT_TRUE(def.ok()) << def.error();
  // The text that was saved said CREATE FUNCTION f(). What comes back is the server's version,
  // with OR REPLACE and the schema added, so saving it again does not clash with the existing
  // function.
  EXPECT_TRUE(def->definition.starts_with("CREATE OR REPLACE FUNCTION s.f()")) << def->definition;
  EXPECT_EQ(def->routine_type, "FUNCTION");

  // The function exists in s alone, so a lookup without a schema must fail and not search the
  // others.
  auto none = db_->get_routine_definition("f", "FUNCTION", std::nullopt, std::nullopt, {});
  EXPECT_FALSE(none.ok());
  Status broken = db_->save_routine(RoutineDefinition{"f", "FUNCTION", "CREATE FUNCTION", std::nullopt, std::nullopt}, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("Failed to save routine: ERROR:  syntax error")) << broken.error();
}

}  // namespace
}  // namespace kavrin::db::postgres
