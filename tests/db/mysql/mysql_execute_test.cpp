// execute_query against the real server: context switch, keys, fallback
// columns, the fixed error texts and the cell conversion of every family.

#include <gtest/gtest.h>

#include "db/mysql/backend.hpp"
#include "mysql_fixture.hpp"

namespace kavrin::mysql::testing {
namespace {

using Strings = std::vector<std::string>;

// Checks what a backend returns for real statements by comparing columns, type names, keys and the
// dumped JSON of the rows with literal expectations. SetUp fills the scratch database through the
// admin connection, and each test then opens its own backend, which is a separate session. Session
// settings made with exec therefore never reach the backend under test. Many tests open the
// backend without a database and pass db_ with the call, so the context switch is exercised along
// the way.
class MySqlExecute : public MySqlServerTest {
 protected:
  void SetUp() override {
    MySqlServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check exec would go on to use an admin_ that may still be null.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE " + quote(db_) +
         ".t (id INT PRIMARY KEY, flag TINYINT(1), u TINYINT UNSIGNED, big BIGINT UNSIGNED, price DECIMAL(10,2), "
         "f FLOAT, dt DATETIME(3), tm TIME, vb VARBINARY(8), b BIT(8), note VARCHAR(20))");
    // The values sit where a wrong conversion shows: 200 is above the signed TINYINT maximum of
    // 127, 18446744073709551615 is 2^64-1, and 12.5 gains a digit from the column's scale of 2.
    exec("INSERT INTO " + quote(db_) +
         ".t VALUES (1,1,200,18446744073709551615,12.5,1.1,'2024-05-01 10:20:30.250','10:00:00',x'00ff10',b'101',"
         "NULL)");
    exec("CREATE TABLE " + quote(db_) + ".e (id INT PRIMARY KEY, name VARCHAR(10))");
  }

  Json rows_json(const QueryResult& r) { return to_json_value(r)["rows"]; }
};

TEST_F(MySqlExecute, FixtureQueryGivesTheListedColumnsTypesAndCells) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto r = db->execute_query("select * from t;", std::nullopt, db_, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->columns, (Strings{"id", "flag", "u", "big", "price", "f", "dt", "tm", "vb", "b", "note"}));
  EXPECT_EQ(r->column_types, (Strings{"INT", "BOOLEAN", "TINYINT UNSIGNED", "BIGINT UNSIGNED", "DECIMAL", "FLOAT",
                                      "DATETIME", "TIME", "VARBINARY", "BIT", "VARCHAR"}));
  // Comparing the dumped text also pins key order and JSON types. The decimal stays a string so
  // "12.50" keeps its scale, f must read 1.1 and not the widened 1.10000002384, and b'101' becomes
  // the number 5.
  EXPECT_EQ(rows_json(*r).dump(),
            R"([{"id":1,"flag":true,"u":200,"big":18446744073709551615,"price":"12.50","f":1.1,)"
            R"("dt":"2024-05-01T10:20:30.250+00:00","tm":"10:00:00","vb":"0x00ff10","b":5,"note":null}])");
  EXPECT_EQ(r->affected_rows, 0u);
  EXPECT_EQ(r->primary_keys, Strings{"id"});
  EXPECT_EQ(r->table_name, "t");
}

TEST_F(MySqlExecute, EmptyTableShowsDescribedColumnsAsText) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT * FROM e", std::nullopt, db_, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->columns, (Strings{"id", "name"}));
  // With no row to take types from, each column is expected as TEXT, even id, which is declared
  // INT.
  EXPECT_EQ(r->column_types, (Strings{"TEXT", "TEXT"}));
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(r->primary_keys, Strings{"id"});
  EXPECT_EQ(r->table_name, "e");

  // A table tab whose table is gone: no columns, still a success.
  auto gone = db->execute_query("SELECT 1 FROM e WHERE 0", std::string("gone"), db_, std::nullopt, {});
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_TRUE(gone->columns.empty());
  // The table name passed with the call wins over the one in the statement: e has the key id, yet
  // no key is reported.
  EXPECT_TRUE(gone->primary_keys.empty());
}

TEST_F(MySqlExecute, RepeatedColumnNameKeepsFirstPositionAndLastValue) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT 1 AS a, 2 AS a", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->columns, (Strings{"a", "a"}));
  // A JSON object holds one value per name, so the second a overwrites the first, while the column
  // list above still has both.
  EXPECT_EQ(rows_json(*r).dump(), R"([{"a":2}])");
}

TEST_F(MySqlExecute, WriteStatementReportsAffectedRowsOnly) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto r = db->execute_query("UPDATE t SET note='x'", std::nullopt, db_, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // The single row of t goes from NULL to 'x', so the count is 1 whether matched or changed rows
  // are counted.
  EXPECT_EQ(r->affected_rows, 1u);
  EXPECT_TRUE(r->columns.empty());
  EXPECT_TRUE(r->rows.empty());
  EXPECT_FALSE(r->table_name);
}

TEST_F(MySqlExecute, NoDatabaseSelectedTextForReadsOnly) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  // Neither the connection nor the calls below may name a database, or both statements would find
  // t or fail for another reason.
  ASSERT_FALSE(db->database());
  auto read = db->execute_query("SELECT * FROM t", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(),
            "No database selected. Please specify a database in your connection settings or run a "
            "'USE database_name;' statement first.");
  auto write = db->execute_query("INSERT INTO t (id) VALUES (9)", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(write.ok());
  // A write gets the short text, without the advice that is added for a read.
  EXPECT_EQ(write.error(), "No database selected");
}

TEST_F(MySqlExecute, FailedSwitchIsWrapped) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT 1", std::nullopt, std::string("nosuch_kv"), std::nullopt, {});
  ASSERT_FALSE(r.ok());
  // SELECT 1 needs no database, so this error can come only from the switch that precedes it.
  EXPECT_EQ(r.error(), "Failed to switch database context to `nosuch_kv`: Unknown database 'nosuch_kv'");
}

TEST_F(MySqlExecute, DatabaseNameWithBacktickIsSwitchedTo) {
  const std::string odd = scratch_database("a`b");
  exec("CREATE TABLE " + quote(odd) + ".x (v INT)");
  exec("INSERT INTO " + quote(odd) + ".x VALUES (7)");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  // The name is passed raw, with its single backtick. Quoting it for the switch is left to the
  // backend, unlike the exec calls above, which quote it themselves.
  auto r = db->execute_query("SELECT v FROM x", std::nullopt, odd, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows_json(*r).dump(), R"([{"v":7}])");
}

TEST_F(MySqlExecute, ContextPrecedenceAndUseStatements) {
  const std::string other = scratch_database("o");
  exec("CREATE TABLE " + quote(other) + ".w (v INT)");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->database(), db_);
  auto current = [&](OptText database, OptText schema) {
    auto r = db->execute_query("SELECT DATABASE() AS d", std::nullopt, database, schema, {});
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed query yields an empty string here, so the rows are not read from an error.
    // ASSERT_TRUE cannot be used in a lambda that returns a value.
    return r.ok() ? to_json_value(*r)["rows"][0]["d"].get<std::string>() : std::string();
  };
  EXPECT_EQ(current(other, db_), other);
  // An empty database name counts as not given, so the schema argument decides.
  EXPECT_EQ(current(std::string(), other), other);
  // The call before left the session on the other database. With nothing usable passed, the
  // statement must run in db_ again, the database the backend was opened with.
  EXPECT_EQ(current(std::nullopt, std::string()), db_);

  // A USE statement of the user's own runs without a switch before it.
  auto used = db->execute_query("use " + quote(other), std::nullopt, db_, std::nullopt, {});
  ASSERT_TRUE(used.ok()) << used.error();
}

TEST_F(MySqlExecute, CallDrainsEveryResultSet) {
  exec("CREATE PROCEDURE " + quote(db_) + ".two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  // The rounds share one connection. A CALL sends two result sets and a closing status, and any of
  // them left unread would make the next statement fail as out of sync.
  for (int i = 0; i < 3; ++i) {
    auto called = db->execute_query("CALL two()", std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(called.ok()) << called.error();
    auto after = db->execute_query("SELECT 3 AS c", std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(to_json_value(*after)["rows"].dump(), R"([{"c":3}])");
  }
}

TEST_F(MySqlExecute, TwoColumnKeyInKeyOrderAndQualifiedLookup) {
  exec("CREATE TABLE " + quote(db_) + ".k2 (a INT, b INT, c INT, PRIMARY KEY (b, a))");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT * FROM k2", std::nullopt, db_, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // The key is declared as (b, a) while the table lists a first, so column order would give the
  // wrong answer.
  EXPECT_EQ(r->primary_keys, (Strings{"b", "a"}));
  EXPECT_EQ(db->get_primary_keys("k2", db_, std::nullopt, {}), (Strings{"b", "a"}));
  // An unknown database gives an empty list, as this lookup has no error to return.
  EXPECT_EQ(db->get_primary_keys("k2", std::string("nosuch_kv"), std::nullopt, {}), Strings{});
}

TEST_F(MySqlExecute, CellsOfEveryFamily) {
  exec("CREATE TABLE " + quote(db_) +
       ".c (ts TIMESTAMP(6) NULL, d DATE, z DATETIME, lt TIME(3), neg TIME, y YEAR, e ENUM('x','y'), s SET('p','q'), "
       "j JSON, dbl DOUBLE, m MEDIUMINT UNSIGNED, sm SMALLINT, ti TINYINT, bl BLOB, tx TEXT, bn BINARY(2))");
  // A strict mode with NO_ZERO_DATE would refuse the zero DATETIME inserted next. The setting
  // affects the admin session only.
  exec("SET SESSION sql_mode = ''");
  exec("INSERT INTO " + quote(db_) +
       ".c VALUES ('2024-01-02 03:04:05.000001', '2024-02-29', '0000-00-00 00:00:00', '23:59:59.500', '-01:00:00', "
       "2024, 'y', 'p,q', '{\"k\": [1, 2]}', 2.5, 16777215, -32768, -128, 'abc', 'héllo', x'ff00')");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT * FROM c", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->column_types, (Strings{"TIMESTAMP", "DATE", "DATETIME", "TIME", "TIME", "YEAR", "ENUM", "CHAR",
                                      "JSON", "DOUBLE", "MEDIUMINT UNSIGNED", "SMALLINT", "TINYINT", "BLOB", "TEXT",
                                      "BINARY"}));
  // The zero date is no real date, so it stays the server's text, without the T and offset the
  // other date-times get. JSON arrives as a string and not as a nested object, and 16777215,
  // -32768 and -128 are the ends of their types' ranges.
  EXPECT_EQ(to_json_value(*r)["rows"][0].dump(),
            R"({"ts":"2024-01-02T03:04:05.000001+00:00","d":"2024-02-29","z":"0000-00-00 00:00:00",)"
            R"("lt":"23:59:59.500","neg":"-01:00:00","y":2024,"e":"y","s":"p,q","j":"{\"k\": [1, 2]}","dbl":2.5,)"
            R"("m":16777215,"sm":-32768,"ti":-128,"bl":"abc","tx":"héllo","bn":"0xff00"})");
}

TEST_F(MySqlExecute, TimestampsAreReadInUtc) {
  exec("CREATE TABLE " + quote(db_) + ".tz (ts TIMESTAMP NULL)");
  // TIMESTAMP is stored in UTC and converted to the session's zone on reading, so a backend that
  // read in this zone would return 12:00.
  exec("SET SESSION time_zone = '+05:00'");
  exec("INSERT INTO " + quote(db_) + ".tz VALUES ('2024-06-01 12:00:00')");  // 07:00 UTC
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT ts FROM tz", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_json_value(*r)["rows"][0]["ts"], "2024-06-01T07:00:00+00:00");
}

TEST_F(MySqlExecute, NullInEveryColumnType) {
  exec("CREATE TABLE " + quote(db_) +
       ".n (a INT, b DECIMAL(5,1), c FLOAT, d DATETIME, e TIME, f VARBINARY(3), g BIT(1), h TINYINT(1), i JSON)");
  exec("INSERT INTO " + quote(db_) + ".n VALUES (NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL)");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT * FROM n", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  const Json row = to_json_value(*r)["rows"][0];
  // Without the size check, the loop below would pass on an empty row.
  ASSERT_EQ(row.size(), 9u);
  for (const auto& [key, value] : row.items()) EXPECT_TRUE(value.is_null()) << key;
}

TEST_F(MySqlExecute, ConstructionReadsVersionAndCurrentDatabase) {
  auto with = open_backend(db_);
  ASSERT_TRUE(with);
  // The test expects a MariaDB server and fails on any other.
  EXPECT_TRUE(with->version().is_mariadb);
  EXPECT_NE(with->version().normalized, "0.0.0");
  EXPECT_EQ(with->database(), db_);
  auto without = open_backend(std::string());
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->database());  // the server reports NULL
}

TEST_F(MySqlExecute, ConnectFailureIsTheDriverTextUnchanged) {
  MySqlConnectSettings bad = settings_;
  bad.password = "wrong-secret-value";
  auto opened = open_mysql_database(bad);
  ASSERT_FALSE(opened.ok());
  // Only part of the text is compared, since the rest of the server's message varies with user and
  // host.
  EXPECT_NE(opened.error().find("Access denied for user"), std::string::npos) << opened.error();
  EXPECT_EQ(opened.error().find("wrong-secret-value"), std::string::npos);
}

TEST_F(MySqlExecute, ClosedBackendRefusesStatements) {
  // Opened directly and not through open_backend, so TearDown does not close this backend a second
  // time.
  auto opened = open_mysql_database(settings_);
  ASSERT_TRUE(opened.ok());
  auto db = *opened;
  db->close();
  auto r = db->execute_query("SELECT 1", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  // The table t does have a key, so the empty list comes from the closed connection.
  EXPECT_TRUE(db->get_primary_keys("t", db_, std::nullopt, {}).empty());
}

}  // namespace
}  // namespace kavrin::mysql::testing
