/*
 * Checks how SQL text is run on SQLite and how its rows become typed columns and JSON. Tests
 * prepare tables with sql(), send one text through run(), and compare column types, cells,
 * affected rows, keys or the error. Type names follow the declared type of a column while values
 * follow what is stored, so the two are checked side by side in one table of cases. Other tests
 * cover empty tables, texts with more than one statement, awkward names and large results; the
 * last two call column_kind directly.
 */
#include <gtest/gtest.h>

#include "db/sqlite/sqlite_conversion.hpp"
#include "db/sqlite/sqlite_execution.hpp"
#include "db/sqlite/sqlite_fixture.hpp"

namespace kavrin::db::sqlite {
namespace {

using testing::LogCapture;
using testing::SqliteFileTest;

class SqliteExecutionTest : public SqliteFileTest {};

// A stored value can differ from its declared type, as SQLite only converts where the column's
// affinity allows it: 12 in a TEXT column becomes "12", while 'abc' in an INTEGER column stays
// text. The same invalid bytes ff 41 are a decode error under TEXT but plain hex under BLOB.
struct TypeCase {
  const char* declared;  // "" for a column without a declared type
  const char* stored;    // SQL expression inserted
  const char* type_name;
  const char* json;  // the cell's JSON; "DECODE" for a decode error
};

// One row per rule: the type name comes from the declared type, the shown value
// from the value's storage class. Readable values are shown as themselves.
const TypeCase kTypeCases[] = {
    {"INTEGER", "42", "INTEGER", "42"},
    {"int4", "7", "INTEGER", "7"},
    {"INT8", "-9223372036854775808", "INTEGER", "-9223372036854775808"},
    {"BIGINT", "5", "INTEGER", "5"},
    {"INTEGER", "'abc'", "INTEGER", "\"abc\""},
    {"INTEGER", "1.5", "INTEGER", "1.5"},
    {"INTEGER", "x'00ff'", "INTEGER", "\"0x00ff\""},
    // Only 0 and 1 are a flag; any other integer shows as itself.
    {"BOOLEAN", "5", "BOOLEAN", "5"},
    {"BOOLEAN", "1", "BOOLEAN", "true"},
    {"bool", "0", "BOOLEAN", "false"},
    {"BOOLEAN", "'yes'", "BOOLEAN", "\"yes\""},
    {"REAL", "1.25", "REAL", "1.25"},
    {"DOUBLE", "9e999", "REAL", "\"Infinity\""},
    {"FLOAT", "-9e999", "REAL", "\"-Infinity\""},
    {"DOUBLE PRECISION", "2", "REAL", "2.0"},
    {"REAL", "'abc'", "REAL", "\"abc\""},
    {"VARCHAR(20)", "'x'", "TEXT", "\"x\""},
    {"CLOB", "'y'", "TEXT", "\"y\""},
    {"NCHAR(3)", "'ñü'", "TEXT", "\"ñü\""},
    {"TEXT", "12", "TEXT", "\"12\""},
    {"TEXT", "CAST(x'ff41' AS TEXT)", "TEXT", "DECODE"},
    {"BLOB", "x''", "BLOB", "\"0x\""},
    {"BLOB", "x'00ff'", "BLOB", "\"0x00ff\""},
    {"BLOB", "'txt'", "BLOB", "\"txt\""},
    {"BLOB", "CAST(x'ff41' AS TEXT)", "BLOB", "\"0xff41\""},
    {"DECIMAL(10,2)", "'abc'", "NULL", "\"abc\""},
    {"DECIMAL(10,2)", "12.5", "NULL", "12.5"},
    {"NUMERIC", "3", "NULL", "3"},
    {"DATE", "'2024-01-02'", "DATE", "\"2024-01-02\""},
    {"TIME", "'12:30:00'", "TIME", "\"12:30:00\""},
    {"DATETIME", "'2024-01-02 12:30:00'", "DATETIME", "\"2024-01-02 12:30:00\""},
    {"timestamp", "'2024-01-02T12:30:00Z'", "DATETIME", "\"2024-01-02T12:30:00Z\""},
    {"", "4", "NULL", "4"},
    {"", "'free'", "NULL", "\"free\""},
    {"INTEGER", "NULL", "INTEGER", "null"},
    {"BLOB", "NULL", "BLOB", "null"},
    {"", "NULL", "NULL", "null"},
};

TEST_F(SqliteExecutionTest, EachTypeRuleConvertsAsItsRowSays) {
  for (size_t i = 0; i < std::size(kTypeCases); ++i) {
    const TypeCase& c = kTypeCases[i];
    // The table name only carries the index, so the trace is what tells which rule failed.
    SCOPED_TRACE(std::string(c.declared) + " <- " + c.stored);
    // Each case gets its own table, because the declared type is part of the table and cannot vary
    // by row.
    const std::string table = "t" + std::to_string(i);
    sql("CREATE TABLE " + table + "(v " + c.declared + ")");
    sql("INSERT INTO " + table + " VALUES (" + c.stored + ")");
    // Started after the inserts, so the lines counted below come from the read alone.
    LogCapture log;
    auto result = run("SELECT v FROM " + table);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result->column_types, std::vector<std::string>{c.type_name});
    ASSERT_EQ(result->rows.size(), 1u);
    const Json cell = cell_to_json(result->rows.cell(0, 0));
    // A cell that cannot be decoded does not fail the query: the cell carries the message, and one
    // log line names the column.
    if (std::string(c.json) == "DECODE") {
      ASSERT_TRUE(cell.is_string());
      EXPECT_EQ(cell.get<std::string>(), "[Decode Error: the TEXT value is not valid UTF-8]");
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find(
                    "[app_lib::db::sqlite] Failed to decode SQLite column 'v' (type: TEXT): the TEXT value is not"),
                std::string::npos)
          << log.lines()[0];
    } else {
      EXPECT_EQ(cell, Json::parse(c.json));
      // Conversions that succeed must not log, even when the stored value does not fit the
      // declared type.
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST_F(SqliteExecutionTest, ExpressionsShowTheirValues) {
  sql("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  auto result = run("SELECT count(*), sum(a) * 1.5, 'x' || a, a AS alias FROM t WHERE a = 2");
  ASSERT_TRUE(result.ok()) << result.error();
  // Only a direct column reference has a declared type, and an alias keeps it; computed values
  // have none and are named NULL. For the one row with a = 2 the sum is 2 * 1.5 = 3.0.
  EXPECT_EQ(result->column_types, (std::vector<std::string>{"NULL", "NULL", "NULL", "INTEGER"}));
  EXPECT_EQ(result->rows.row_json(0, result->columns),
            Json::parse(R"J({"count(*)":1,"sum(a) * 1.5":3.0,"'x' || a":"x2","alias":2})J"));
}

TEST_F(SqliteExecutionTest, WholeResultAsJson) {
  // The row mixes cases in which value and type disagree, such as 5 in a BOOLEAN column and an
  // overflowing number, to see them pass through the whole reply.
  sql("CREATE TABLE b(id INTEGER PRIMARY KEY, f BOOLEAN, r REAL, bl BLOB, d DECIMAL(10,2), n TEXT);"
      "INSERT INTO b VALUES(1, 5, 9e999, x'00ff', 'abc', NULL);");
  auto result = run("SELECT * FROM b");
  ASSERT_TRUE(result.ok()) << result.error();
  // The measured time differs from run to run, so it is set to 0 before the texts are compared.
  result->execution_time_ms.value = 0;
  EXPECT_EQ(to_json_compact(result.value()),
            R"({"columns":["id","f","r","bl","d","n"],"columnTypes":["INTEGER","BOOLEAN","REAL","BLOB","NULL","TEXT"],)"
            R"("rows":[{"id":1,"f":5,"r":"Infinity","bl":"0x00ff","d":"abc","n":null}],"affectedRows":0,)"
            R"("executionTimeMs":0,"primaryKeys":["id"],"tableName":"b"})");
}

TEST_F(SqliteExecutionTest, EmptyTableGivesItsColumnsAndKeys) {
  sql("CREATE TABLE t(a TEXT, b INTEGER, c REAL, PRIMARY KEY (b, a))");
  auto all = run("SELECT * FROM t");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->columns, (std::vector<std::string>{"a", "b", "c"}));
  // With no rows, the columns are reported as TEXT whatever was declared, so b and c do not show
  // INTEGER and REAL.
  EXPECT_EQ(all->column_types, (std::vector<std::string>{"TEXT", "TEXT", "TEXT"}));
  EXPECT_TRUE(all->rows.empty());
  // The keys follow the order of the table's columns, a then b, and not the order (b, a) written
  // in PRIMARY KEY.
  EXPECT_EQ(all->primary_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all->table_name, "t");

  // Passing the table name changes the answer for an empty result: the table's full column list
  // comes back although only c was selected.
  auto some = run("SELECT c FROM t", "t");
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(some->columns, (std::vector<std::string>{"a", "b", "c"}));

  // The same query without a table name finds no table to describe, so columns, types and table
  // name all stay empty. SELECT * above needed no such help.
  auto unknown = run("SELECT c FROM t");
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_TRUE(unknown->columns.empty());
  EXPECT_TRUE(unknown->column_types.empty());
  EXPECT_FALSE(unknown->table_name.has_value());
}

TEST_F(SqliteExecutionTest, RepeatedColumnNameHoldsTheLastValue) {
  sql("CREATE TABLE a(id INTEGER); CREATE TABLE b(id INTEGER); INSERT INTO a VALUES (1); INSERT INTO b VALUES (2)");
  auto result = run("SELECT a.id, b.id FROM a, b");
  ASSERT_TRUE(result.ok()) << result.error();
  // The column list keeps both names, but a JSON object holds one value per key, so b.id with 2
  // replaces a.id with 1.
  EXPECT_EQ(result->columns, (std::vector<std::string>{"id", "id"}));
  EXPECT_EQ(result->rows.row_json(0, result->columns), Json::parse(R"({"id":2})"));
}

TEST_F(SqliteExecutionTest, NonReadsCountChangedRowsAndDropRows) {
  sql("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  auto updated = run("UPDATE t SET a = a + 10 WHERE a < 3");
  ASSERT_TRUE(updated.ok()) << updated.error();
  // Rows 1 and 2 match a < 3 and row 3 does not, hence 2.
  EXPECT_EQ(updated->affected_rows, 2u);
  EXPECT_TRUE(updated->columns.empty());

  // DDL after DML counts nothing of its own; rows of a statement that is not classed a read are dropped.
  auto ddl = run("CREATE TABLE u(x)");
  ASSERT_TRUE(ddl.ok()) << ddl.error();
  // SQLite's change counter keeps the number from the last insert, update or delete, so reading it
  // after a CREATE TABLE would repeat the 2 from the update.
  EXPECT_EQ(ddl->affected_rows, 0u);
  auto commented = run("-- a comment first\nSELECT * FROM t");
  ASSERT_TRUE(commented.ok()) << commented.error();
  EXPECT_TRUE(commented->columns.empty());
  EXPECT_TRUE(commented->rows.empty());

  // A comment behind the semicolon is no second statement, so the text is accepted.
  auto single = run("INSERT INTO u VALUES (1), (2), (3); -- three rows\n");
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ(single->affected_rows, 3u);
  EXPECT_EQ(scalar("SELECT count(*) FROM u"), "3");
}

// SQLite itself would run every statement of the text and show only the first one's rows.
TEST_F(SqliteExecutionTest, TextAfterTheFirstStatementIsRefusedBeforeAnythingRuns) {
  sql("CREATE TABLE victim(a); INSERT INTO victim VALUES (1)");
  // The second statement is placed behind a semicolon, behind comments and an extra semicolon, and
  // as a lone x that is not even valid SQL. Each gives the same error, so the leftover text is
  // refused without being understood.
  for (const char* text : {"SELECT 1 AS a; DROP TABLE victim", "DELETE FROM victim; SELECT 1",
                           "SELECT 1 /* c */ ; -- x\n ; DROP TABLE victim", "INSERT INTO victim VALUES (2);x"}) {
    auto refused = run(text);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error(), kSecondStatementText) << text;
  }
  // One of the texts starts with a DELETE and another with an INSERT, so a count of 1 shows that
  // not even the first statements ran.
  EXPECT_EQ(scalar("SELECT count(*) FROM victim"), "1");

  // A text that starts with a comment is not taken as a read: it runs, and shows no rows.
  auto led = run("-- lead\n;SELECT a FROM victim /* closed */");
  ASSERT_TRUE(led.ok()) << led.error();
  // Extra semicolons, blanks and comments after the statement hold nothing to run and must not
  // trigger the refusal.
  for (const char* text : {"SELECT a FROM victim;", "SELECT a FROM victim; -- note\n/* more */ ;;  \n"}) {
    auto ran = run(text);
    ASSERT_TRUE(ran.ok()) << text << ": " << ran.error();
    EXPECT_EQ(ran->rows.size(), 1u) << text;
  }
}

TEST_F(SqliteExecutionTest, FailuresGiveSqliteText) {
  auto missing = run("SELECT * FROM nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no such table: nope");
  auto syntax = run("DELETE FRM t");
  ASSERT_FALSE(syntax.ok());
  // Error texts reach the caller as SQLite words them, without a prefix.
  EXPECT_EQ(syntax.error(), "near \"FRM\": syntax error");
}

TEST_F(SqliteExecutionTest, HostileTableNamesReachThePragmaQuoted) {
  // Holds a backtick, double quote, closing bracket and apostrophe, the characters that end a
  // quoted name or string in SQLite, plus a blank and a non-ASCII sign.
  const std::string name = "we`ird \"na]me' ✓";
  sql("CREATE TABLE `we``ird \"na]me' ✓`(`k``ey` INTEGER PRIMARY KEY, v TEXT)");
  auto result = run("SELECT * FROM `we``ird \"na]me' ✓`", name);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->primary_keys, std::vector<std::string>{"k`ey"});
  // The table is empty, so these names come from describing the table by its raw name and not from
  // a row.
  EXPECT_EQ(result->columns, (std::vector<std::string>{"k`ey", "v"}));
}

TEST_F(SqliteExecutionTest, ReadsEveryRowOfALargeResult) {
  sql("CREATE TABLE t(i INTEGER, s TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
      " INSERT INTO t SELECT i, 'row ' || i FROM n");
  auto result = run("SELECT * FROM t ORDER BY i");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->rows.size(), 20000u);
  // Index 19999 is the last row, and i starts at 1, so its text ends in 20000.
  EXPECT_EQ(cell_to_json(result->rows.cell(19999, 1)), Json("row 20000"));
  const Json reply = Json::parse(to_json_compact(result.value()));
  ASSERT_EQ(reply["rows"].size(), 20000u);
  // The compact writer and row_json build the same rows in separate calls. Comparing the first,
  // the last and the two rows around 8192 shows whether they agree across a large reply.
  for (size_t r : {size_t{0}, size_t{8191}, size_t{8192}, size_t{19999}})
    EXPECT_EQ(reply["rows"][r], result->rows.row_json(r, result->columns));
}

TEST(SqliteColumnKind, DeclaredTypesInRuleOrder) {
  EXPECT_EQ(column_type_name(column_kind("POINT")), "NULL");  // contains "int", holds no integer
  EXPECT_EQ(column_type_name(column_kind("booleans")), "NULL");
  // The next lines fix the order of the rules when a name fits several: text wins over integer and
  // blob, and blob wins over real.
  EXPECT_EQ(column_type_name(column_kind("CHARINT")), "TEXT");
  EXPECT_EQ(column_type_name(column_kind("TEXTBLOB")), "TEXT");
  EXPECT_EQ(column_type_name(column_kind("BLOBREAL")), "BLOB");
  EXPECT_EQ(column_type_name(column_kind("FLOATING")), "REAL");
  EXPECT_EQ(column_type_name(column_kind("")), "NULL");
}

// Integers are known by their names, as the grid's number input follows the type name.
TEST(SqliteColumnKind, IntegersByTheirNames) {
  // Case does not matter, and a length in parentheses or words after it, as in int(10) unsigned
  // zerofill, do not change the kind.
  for (std::string_view declared : {"INT", "integer", "TINYINT", "SmallInt", "MEDIUMINT", "BIGINT", "UNSIGNED BIG INT",
                                    "INT2", "INT4", "INT8", "INT(11)", "int(10) unsigned zerofill", "BIGINT (20)"}) {
    EXPECT_EQ(column_type_name(column_kind(declared)), "INTEGER") << declared;
  }
  // These contain or begin with an integer name without being one. INT(3 fails for its unclosed
  // parenthesis, so the length part must be complete.
  for (std::string_view declared : {"INTERVAL", "POINT", "INT4RANGE", "INT[]", "PRINTABLE", "HINT", "INT(3"}) {
    EXPECT_EQ(column_type_name(column_kind(declared)), "NULL") << declared;
  }
}

}  // namespace
}  // namespace kavrin::db::sqlite
