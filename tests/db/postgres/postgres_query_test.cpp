/*
 * Runs SQL text through execute_query against a scratch PostgreSQL database and checks what comes
 * back: column and type names, cells as JSON, the affected row count, primary keys and the table
 * name. Tables and types are set up with exec, then db_ runs the statement, with the database name
 * and the schema as the last two optional arguments. Results are compared either whole, as JSON
 * passed through without_time, or field by field through row_json and cell. Connections are
 * pooled, so several tests repeat a call or mix schemas to show that state left by one statement
 * does not reach the next.
 */
#include <gtest/gtest.h>

#include "db/postgres/postgres_fixture.hpp"

namespace kavrin::db::postgres {
namespace {

using PostgresQuery = PostgresFixture;

TEST_F(PostgresQuery, ConvertsEachBuiltInTypeOfTheTable) {
  auto r = db_->execute_query(
      "SELECT 1::int4 AS i, 0.1::float4 AS f, 12.5::numeric(10,2) AS n, '\\x00ff'::bytea AS b, "
      "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS u, '2024-05-01 12:20:30.123+02'::timestamptz AS ts, "
      "'2024-05-01 10:20:30'::timestamp AS t, '10:20:30.1'::time AS tm, '{\"k\":[1,2]}'::jsonb AS j, "
      "NULL::bool AS z",
      std::nullopt, std::nullopt, "public", {});
  ASSERT_TRUE(r.ok()) << r.error();
  // The expected texts pin the conversions: 12:20:30.123+02 is moved to UTC and becomes
  // 10:20:30.123+00:00, the time 10:20:30.1 is padded to three fraction digits, and 12.5 shows the
  // scale of numeric(10,2) as the string "12.50". The float4 must read 0.1, not the longer decimal
  // that widening it to a double would show. The jsonb cell is a string in the server's own
  // spacing, and tableName is null because the statement has no FROM.
  EXPECT_EQ(without_time(*r), Json::parse(R"({
    "columns":["i","f","n","b","u","ts","t","tm","j","z"],
    "columnTypes":["INT4","FLOAT4","NUMERIC","BYTEA","UUID","TIMESTAMPTZ","TIMESTAMP","TIME","JSONB","BOOL"],
    "rows":[{"i":1,"f":0.1,"n":"12.50","b":"0x00ff","u":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
             "ts":"2024-05-01T10:20:30.123+00:00","t":"2024-05-01 10:20:30","tm":"10:20:30.100",
             "j":"{\"k\": [1, 2]}","z":null}],
    "affectedRows":0,"primaryKeys":[],"tableName":null})"));
}

TEST_F(PostgresQuery, MoreTypesAndEdgeValues) {
  // Values outside the conversion table show the server's text; NaN and infinities have no JSON form.
  auto r = db_->execute_query(
      "SELECT true AS bo, 7::int2 AS s, 9000000000::int8 AS big, 'NaN'::float8 AS nan, 1.5::float8 AS d, "
      "'-infinity'::float4 AS ninf, '1 day 02:00:00'::interval AS iv, '10.0.0.1/8'::inet AS ip, "
      "12.34::money AS m, ARRAY[1,2] AS arr, 'NaN'::numeric AS nn, '0044-03-15 BC'::date AS bc, "
      "'10:20:30.000001+05:30'::timetz AS tz, ''::bytea AS eb, 'ab'::char(4) AS c, '{\"a\": 1}'::json AS js, "
      "'24:00:00'::time AS midnight, 'infinity'::timestamptz AS inf",
      std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  Json j = without_time(*r);
  // The catalog calls these two types _int4 and bpchar; the result must say INT4[] and CHAR
  // instead.
  EXPECT_EQ(j["columnTypes"], Json::parse(R"(["BOOL","INT2","INT8","FLOAT8","FLOAT8","FLOAT4","INTERVAL","INET",
    "MONEY","INT4[]","NUMERIC","DATE","TIMETZ","BYTEA","CHAR","JSON","TIME","TIMESTAMPTZ"])"));
  // 44 BC comes out as year -0043 because ISO years count 1 BC as year 0. The time 24:00:00 is
  // valid in PostgreSQL and must not wrap to 00:00:00, char(4) keeps its blank padding, and
  // 9000000000 does not fit in 32 bits, so int8 needs the wide integer. An empty bytea is "0x",
  // which keeps it apart from null.
  EXPECT_EQ(j["rows"][0], Json::parse(R"({"bo":true,"s":7,"big":9000000000,"nan":"NaN","d":1.5,"ninf":"-Infinity",
    "iv":"1 day 02:00:00","ip":"10.0.0.1/8","m":"$12.34","arr":"{1,2}","nn":"NaN","bc":"-0043-03-15",
    "tz":"10:20:30.000001+05:30","eb":"0x","c":"ab  ","js":"{\"a\": 1}","midnight":"24:00:00","inf":"infinity"})"));
}

TEST_F(PostgresQuery, CatalogTypesAreNamedByTheCatalog) {
  // A created type gets its OID when it is created, so no fixed table of OIDs can name it. The
  // expected names keep the catalog's lower case, unlike the upper-case built-in ones.
  exec("CREATE TYPE mood AS ENUM ('happy', 'sad'); CREATE DOMAIN posint AS int CHECK (VALUE > 0)");
  auto r = db_->execute_query("SELECT 'sad'::mood AS m, ARRAY['happy'::mood] AS ms", std::nullopt, std::nullopt,
                              std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  Json j = without_time(*r);
  EXPECT_EQ(j["columnTypes"], Json::parse(R"(["mood","mood[]"])"));
  EXPECT_EQ(j["rows"][0], Json::parse(R"({"m":"sad","ms":"{happy}"})"));
}

TEST_F(PostgresQuery, EmptyReadOfAKnownTableListsItsColumns) {
  exec("CREATE TABLE public.e (id int PRIMARY KEY, name text)");
  auto r = db_->execute_query("SELECT * FROM e", std::nullopt, std::nullopt, "public", {});
  ASSERT_TRUE(r.ok()) << r.error();
  // With no row to read, both columns are reported as TEXT, even the int column id, so columnTypes
  // of an empty result does not tell the real types. The names and the primary key are still the
  // table's own.
  EXPECT_EQ(without_time(*r), Json::parse(R"({"columns":["id","name"],"columnTypes":["TEXT","TEXT"],"rows":[],
    "affectedRows":0,"primaryKeys":["id"],"tableName":"e"})"));

  // Without a known table an empty read has no columns; a qualified token is not a table name.
  auto unknown = db_->execute_query("SELECT id FROM e", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_TRUE(unknown->columns.empty());
  auto qualified = db_->execute_query("SELECT * FROM public.e", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(qualified.ok()) << qualified.error();
  EXPECT_TRUE(qualified->primary_keys.empty());
  EXPECT_TRUE(qualified->columns.empty());
}

TEST_F(PostgresQuery, PrimaryKeysInKeyOrder) {
  // The key order b, a is the reverse of alphabetical order, so a sorted list would fail the check
  // below. The inserted row matters too: with a row present the real types INT4 and TEXT are
  // reported, not the TEXT of an empty read.
  exec("CREATE TABLE k (b int, a int, v text, PRIMARY KEY (b, a)); INSERT INTO k VALUES (1, 2, 'x')");
  auto r = db_->execute_query("SELECT * FROM k", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->primary_keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r->table_name, "k");
  EXPECT_EQ(r->column_types, (std::vector<std::string>{"INT4", "INT4", "TEXT"}));
}

TEST_F(PostgresQuery, DatabaseNameIsNoSchemaAndPathsDoNotLeak) {
  // Both schemas hold a table t whose single row names its schema, so the value read tells which
  // table the unqualified name was resolved to.
  exec("CREATE SCHEMA other; CREATE TABLE public.t (v text); INSERT INTO public.t VALUES ('public');"
       "CREATE TABLE other.t (v text); INSERT INTO other.t VALUES ('other')");
  // With the database named and no schema, the table in public is found.
  auto plain = db_->execute_query("SELECT v FROM t", std::nullopt, scratch_->name(), std::nullopt, {});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->rows.row_json(0, plain->columns)["v"], "public");

  // Several rounds, so that every pooled connection has had the other schema set at least once.
  for (int i = 0; i < 3; ++i) {
    auto in_other = db_->execute_query("SELECT v FROM t", std::nullopt, std::nullopt, "other", {});
    ASSERT_TRUE(in_other.ok()) << in_other.error();
    EXPECT_EQ(in_other->rows.row_json(0, in_other->columns)["v"], "other");
    // Without a schema the name must resolve to public again. A search path left on the connection
    // by the call before would make this read return "other".
    auto back = db_->execute_query("SELECT v FROM t", std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->rows.row_json(0, back->columns)["v"], "public");
  }
}

TEST_F(PostgresQuery, SchemaNamesAreQuotedAndSearchPathStatementsRunAsTheyAre) {
  exec("CREATE SCHEMA \"we\"\"ird\"; CREATE TABLE \"we\"\"ird\".w (v int); INSERT INTO \"we\"\"ird\".w VALUES (5)");
  // The schema is passed as its plain name, we"ird, while the SQL above has to write it with the
  // quote doubled. The call must do that doubling itself, or the name would end at the inner
  // quote.
  auto weird = db_->execute_query("SELECT v FROM w", std::nullopt, std::nullopt, "we\"ird", {});
  ASSERT_TRUE(weird.ok()) << weird.error();
  EXPECT_EQ(weird->rows.row_json(0, weird->columns)["v"], 5);

  // This test creates neither a database "db" nor a schema "x", yet the statement must succeed and
  // give no columns.
  auto set = db_->execute_query("set search_path to public", std::nullopt, "db", "x", {});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_TRUE(set->columns.empty());
}

TEST_F(PostgresQuery, NonReadsReportAffectedRowsAndNoColumns) {
  exec("CREATE TABLE e (id int PRIMARY KEY, name text)");
  // RETURNING makes the server send two rows back, but an INSERT is not treated as a read: the
  // result carries the count 2 and leaves out columns, rows and table name.
  auto ins = db_->execute_query("INSERT INTO e VALUES (8, 'a'), (9, 'b') RETURNING id", std::nullopt, std::nullopt,
                                "public", {});
  ASSERT_TRUE(ins.ok()) << ins.error();
  EXPECT_EQ(ins->affected_rows, 2u);
  EXPECT_TRUE(ins->columns.empty());
  EXPECT_TRUE(ins->rows.empty());
  EXPECT_FALSE(ins->table_name);

  auto bad = db_->execute_query("UPDATE missing SET x = 1", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "ERROR:  relation \"missing\" does not exist\nLINE 1: UPDATE missing SET x = 1\n               ^");

  // Several statements in one text are refused, as prepared statements are.
  auto two = db_->execute_query("SELECT 1; SELECT 2", std::nullopt, std::nullopt, std::nullopt, {});
  EXPECT_FALSE(two.ok());
}

// libpq reads a statement as a C string: one holding a NUL would run cut short.
TEST_F(PostgresQuery, StatementHoldingNulIsRefusedNotCut) {
  exec("CREATE TABLE e (id int, v text); INSERT INTO e VALUES (1, 'a'), (2, 'b')");
  // The length is given because the constructor would otherwise stop at the NUL: 13 characters,
  // the NUL, then 13 more make 27. Cut short, the text is a valid DELETE without its WHERE and
  // would empty the table.
  const std::string cut("DELETE FROM e\0 WHERE id = 2", 27);
  auto run = db_->execute_query(cut, std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "A statement cannot hold the NUL character");
  // The NUL is appended as a string of its own, since one inside the literal would end it there.
  // The part before it is a complete view definition, so a cut text would save a view without any
  // error.
  const std::string definition = "CREATE VIEW w AS SELECT 1" + std::string(1, '\0') + " AS x";
  auto view = db_->save_view({"w", definition, std::nullopt, "public"}, {});
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), "Failed to save view: A statement cannot hold the NUL character");
  // Both rows still being there proves that the cut DELETE never reached the server.
  auto left = db_->execute_query("SELECT count(*) AS n FROM e", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->rows.row_json(0, left->columns)["n"], 2);
}

TEST_F(PostgresQuery, DuplicateColumnNamesKeepEachValue) {
  auto r = db_->execute_query("SELECT 1 AS a, 2 AS a, 3 AS b", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // The column list keeps one entry for each result column, repeated names included.
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "a", "b"}));
  // The row object holds the name once, at its first position, with the last value.
  EXPECT_EQ(to_json_compact(*r).find(R"("rows":[{"a":2,"b":3}])") != std::string::npos, true) << to_json_compact(*r);
}

TEST_F(PostgresQuery, TransactionLeftOpenIsNotLentToTheNextCaller) {
  exec("CREATE TABLE e (id int)");
  for (int i = 0; i < 3; ++i) {
    // Repeating BEGIN gives more than one pooled connection the chance to be left inside a
    // transaction. If such a connection were lent on as it is, the INSERT below would join that
    // transaction.
    ASSERT_TRUE(db_->execute_query("BEGIN", std::nullopt, std::nullopt, std::nullopt, {}).ok());
  }
  // The table's rows written afterwards are committed, whatever connection took them.
  ASSERT_TRUE(db_->execute_query("INSERT INTO e VALUES (1)", std::nullopt, std::nullopt, std::nullopt, {}).ok());
  // PostgreSQL rolls back an open transaction when its connection ends. Closing the database
  // before counting through a fresh one therefore turns an uncommitted INSERT into a count of 0.
  db_->close();
  db_.reset();
  auto again = open_postgres_database(scratch_->url(), std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  auto r = (*again)->execute_query("SELECT count(*) AS n FROM e", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rows.row_json(0, r->columns)["n"], 1);
  (*again)->close();
}

TEST_F(PostgresQuery, ManyRowsArriveInOrder) {
  auto r = db_->execute_query("SELECT g AS n, 'row ' || g AS label FROM generate_series(1, 20000) g", std::nullopt,
                              std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->rows.size(), 20000u);
  // Rows are counted from 0, so row 19999 holds 20000 and row 41 holds "row 42". The int4 value is
  // held as int64_t, and std::get would throw on another alternative.
  EXPECT_EQ(std::get<int64_t>(r->rows.cell(19999, 0)), 20000);
  EXPECT_EQ(std::get<std::string>(r->rows.cell(41, 1)), "row 42");
}

}  // namespace
}  // namespace kavrin::db::postgres
