// A table of every common type of each server exported as SQL INSERT
// statements, loaded into a fresh table of the same kind by the server's own
// client under its default settings, and compared with the original by that
// client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "support/db_cli.hpp"
#include "support/export_request.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using kavrin::testing::slurp;

namespace {

// One table for a round trip, kept as SQL fragments that each test splices into CREATE TABLE and
// INSERT. They go in as arguments of fmt::format, not as its format string, so the braces in JSON
// and array values need no doubling. The name holds a space, so it must be quoted in each server's
// own way.
struct TableCase {
  std::string name;
  std::string columns;  // the column list of CREATE TABLE
  std::string rows;     // the VALUES of one INSERT
};

// Exports `table` of the open connection "c" as SQL to `path`.
void export_table(DbManager& db, const std::string& table, const std::string& path) {
  // The request names the connection by id, so the caller must have connected "c" on the same
  // DbManager first.
  ExportConfig e;
  e.connection_id = "c";
  e.source_type = "table";
  e.source_name = table;
  e.output_format = "sql";
  e.output_path = path;
  Status done = db.perform_export(e);
  // ASSERT_TRUE returns without a value, so this helper must stay void; a failure leaves the
  // helper, not the test that called it.
  ASSERT_TRUE(done.ok()) << done.error();
}

// Row 1 and row 3 hold limits and awkward texts, row 2 is NULL in every column but the key.
// 9007199254740993 is 2^53 + 1, which a double cannot hold. Backslashes pass through two or three
// readers: the eight in js are four in the SQL, two in the stored JSON text and one in the JSON
// string's value. X'3078' is the bytes of the text 0x, beside the plain text '0x41' in cb.
const TableCase kMariaDb{
    "every type",
    "id INT PRIMARY KEY, ti TINYINT, su SMALLINT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, de DECIMAL(30,10), "
    "fl FLOAT, db DOUBLE, bo BOOLEAN, d DATE, t TIME(3), dt DATETIME(6), ts TIMESTAMP(3) NULL, y YEAR, bt BIT(10), "
    "vb VARBINARY(16), bl BLOB, js JSON, en ENUM('a','b c'), st SET('x','y'), tx TEXT, u UUID, i6 INET6, "
    "cb VARCHAR(20) COLLATE utf8mb4_bin",
    "(1, -128, 65535, -9223372036854775808, 18446744073709551615, 12345678901234567890.0123456789, 1.1, "
    "0.30000000000000004, 1, '2024-02-29', '-838:59:59', '2024-02-29 13:14:15.123456', '2024-02-29 13:14:15.250', "
    "2155, b'1010101010', X'00ff41e282ac', X'e282ac', '{\"a\": [1, 2.50],  \"s\": \"x\\\\\\\\y\"}', 'b c', 'x,y', "
    "_utf8mb4'it''s \\\\ back\\nline \\0 😀 \"q\"', '123e4567-e89b-12d3-a456-426614174000', '::1', '0x41'),"
    "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL),"
    "(3, 127, 0, 9223372036854775807, 9007199254740993, -0.0000000001, -3.4e38, 1e308, 0, '1000-01-01', "
    "'838:59:59.999', '1000-01-01 00:00:00', '1970-01-01 00:00:01', 1901, b'0', X'3078', X'', '\"just text\"', "
    "'a', '', '', 'ffffffff-ffff-ffff-ffff-ffffffffffff', '2001:db8::ff00:42:8329', 'Ab \\\\ c')"};

// Backslashes are ordinary characters in these literals, so the line break in tx has to come from
// chr(10). The type mood must exist before the table is created. Array columns cover three
// different cases: a NULL element in row 1, a NULL array in row 2 and an empty array in row 3. The
// json value has doubled spaces because json keeps its text as written, while jsonb does not.
const TableCase kPostgres{
    "every type",
    "id int PRIMARY KEY, s smallint, i int, b bigint, n numeric(30,10), r real, d double precision, bo boolean, "
    "da date, t time(3), ts timestamp(6), tstz timestamptz, iv interval, ba bytea, u uuid, ip inet, j json, "
    "jb jsonb, e mood, a int[], ta text[], tx text, bits bit(4)",
    "(1, -32768, 2147483647, -9223372036854775808, 12345678901234567890.0123456789, 0.1, 0.30000000000000004, "
    "true, '2024-02-29', '13:14:15.250', '2024-02-29 13:14:15.123456', '2024-02-29 13:14:15.25+05:30', "
    "'1 year 2 mons 3 days 04:05:06.789', '\\x00ff41', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '192.168.0.1/24', "
    "'{\"a\": 1,  \"b\" : [true]}', '{\"k\": \"v w\"}', 'happy', '{1,NULL,3}', '{\"a b\",\"c\\\"d\",NULL}', "
    "'it''s \\ back' || chr(10) || 'line 😀 \"q\"', B'1010'),"
    "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL),"
    "(3, 32767, -2147483648, 9223372036854775807, -0.0000000001, -3.4e38, 1e308, false, '0044-03-15 BC', "
    "'00:00:00', 'infinity', '1999-12-31 23:59:59.999999+00', '-1 days', '\\x414243', "
    "'00000000-0000-0000-0000-000000000000', '::1', '\"just text\"', '[1, 2.50]', 'sad', '{}', '{}', '', "
    "B'0000')"};

// In row 3 the column t holds the blob X'30783431' and b holds the text '0x41': the same four
// bytes, told apart only by storage class. In row 4 the 7 given to t becomes text by the column's
// affinity, while '0x41' in i stays text because it is no decimal number. The column x has no
// declared type, so it keeps what it is given.
const TableCase kSqlite{
    "every type",
    "id INTEGER PRIMARY KEY, i INTEGER, r REAL, n NUMERIC, t TEXT, b BLOB, bo BOOLEAN, d DATE, dt DATETIME, "
    "ts TIMESTAMP, x",
    // Values whose storage class differs from the declared type sit beside
    // ordinary ones.
    "(1, 9223372036854775807, 0.1, 12.5, 'it''s \\ back' || char(10) || 'line 😀 \"q\"', X'00ff41', 1, "
    "'2024-02-29', '2024-02-29 13:14:15.250', X'00ff', 1.0),"
    "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
    "(3, -9223372036854775808, 1e300, 'abc', X'30783431', '0x41', 2, 45293, 1709212455, 'now', 'text'),"
    "(4, '0x41', 'x', X'41', 7, 1.5, 0, NULL, NULL, NULL, X'')"};

// Every value with its storage class, row by row.
constexpr const char* kSqliteDump =
    "SELECT id, quote(i), typeof(r), quote(r), quote(n), quote(t), quote(b), quote(bo), quote(d), quote(dt), "
    "quote(ts), typeof(x), quote(x) FROM {} ORDER BY id";

}  // namespace

TEST(SqlExportRoundTrip, MariaDbLoadsEveryValueBackUnderDefaultSettings) {
  KAVRIN_MYSQL_COORDINATES_OR_SKIP(m);
  static std::atomic<int> counter{0};
  // The process id separates test processes that share a server, and the counter separates
  // repeated runs within one process.
  const std::string database = fmt::format("kvsqlexport{}_{}", ::getpid(), counter++);
  auto cli = [&](const std::string& sql) {
    return kavrin::testing::mariadb_cli(m.host, m.port, m.user, m.password, "USE " + database + "; " + sql);
  };
  // The database must exist before the connection and the USE in cli name it. Its character set
  // has to be utf8mb4 for the four-byte emoji in tx.
  kavrin::testing::mariadb_cli(m.host, m.port, m.user, m.password,
                               "CREATE DATABASE " + database + " CHARACTER SET utf8mb4");
  kavrin::testing::TempDir dir;
  DbManager db;
  ASSERT_TRUE(db.connect(ConnectionConfig{"c", "c", DbType::MySQL, m.host, m.port, m.user, m.password, database}).ok());

  cli(fmt::format("CREATE TABLE `{}` ({}); INSERT INTO `{}` VALUES {}", kMariaDb.name, kMariaDb.columns,
                  kMariaDb.name, kMariaDb.rows));
  const std::string path = (dir / "out.sql").string();
  export_table(db, kMariaDb.name, path);
  const std::string file = slurp(path);
  // The dt of row 1 has this time of day, so a T left between date and time would show up here.
  EXPECT_EQ(file.find("T13:14:15"), std::string::npos) << "a date-time in the grid's form:\n" << file;

  // The exported statements insert into `every type`, so a load goes to whichever table bears that
  // name at the moment. Both empty copies are made while the original still has it; the renames
  // then run left to right, each freeing the name for the next table.
  cli("CREATE TABLE copy LIKE `every type`; CREATE TABLE shifted LIKE `every type`");
  cli("RENAME TABLE `every type` TO old, copy TO `every type`");
  cli(file);
  // A session in another time zone stores the same instants.
  cli("RENAME TABLE `every type` TO copy, shifted TO `every type`");
  // The zone is set in the same call as the load, so it applies to the session that runs the
  // inserts.
  cli("SET time_zone = '+05:30'; " + file);
  constexpr const char* all = "SELECT * FROM {} ORDER BY id";
  const std::string original = cli(fmt::format(all, "old"));
  EXPECT_EQ(cli(fmt::format(all, "copy")), original);
  EXPECT_EQ(cli(fmt::format(all, "`every type`")), original);
  for (const char* loaded : {"copy", "`every type`"}) {
    // EXCEPT treats NULLs as equal, so row 2 cancels out as well. It compares stored values, which
    // matters for fl, whose printed form is rounded.
    EXPECT_EQ(cli(fmt::format("SELECT count(*) FROM (SELECT * FROM old EXCEPT SELECT * FROM {}) d", loaded)), "0\n");
    // HEX shows the exact bytes where a collation could call two texts equal, and UNIX_TIMESTAMP
    // shows the instant whatever the session's zone.
    EXPECT_EQ(cli(fmt::format("SELECT HEX(vb), HEX(bl), HEX(tx), HEX(cb), UNIX_TIMESTAMP(ts) FROM {} ORDER BY id",
                              loaded)),
              cli("SELECT HEX(vb), HEX(bl), HEX(tx), HEX(cb), UNIX_TIMESTAMP(ts) FROM old ORDER BY id"));
  }
  db.disconnect("c");
  kavrin::testing::mariadb_cli(m.host, m.port, m.user, m.password, "DROP DATABASE " + database);
}

TEST(SqlExportRoundTrip, PostgresLoadsEveryValueBackUnderDefaultSettings) {
  KAVRIN_PG_SERVER_OR_SKIP(s);
  kavrin::testing::PgScratchDatabase scratch(s);
  auto cli = [&](const std::string& sql) {
    return kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, scratch.name(), sql);
  };
  kavrin::testing::TempDir dir;
  DbManager db;
  ASSERT_TRUE(
      db.connect(ConnectionConfig{"c", "c", DbType::PostgreSQL, s.host, s.port, s.user, s.password, scratch.name()})
          .ok());

  cli("CREATE TYPE mood AS ENUM ('happy', 'sad')");
  cli(fmt::format("CREATE TABLE \"{}\" ({}); INSERT INTO \"{}\" VALUES {}", kPostgres.name, kPostgres.columns,
                  kPostgres.name, kPostgres.rows));
  const std::string path = (dir / "out.sql").string();
  export_table(db, kPostgres.name, path);

  // The file names "every type", so the original gives up the name to an empty table with the same
  // column types. LIKE alone does not copy the primary key.
  cli("ALTER TABLE \"every type\" RENAME TO old; CREATE TABLE \"every type\" (LIKE old)");
  cli("\\i " + path);
  // Row texts hold every value in the server's own form (json keeps its spaces).
  constexpr const char* all = "SELECT r::text FROM {} r ORDER BY id";
  EXPECT_EQ(cli(fmt::format(all, "\"every type\"")), cli(fmt::format(all, "old")));
  // Row 2 drops out because a comparison with NULL is not true, which leaves rows 1 and 3. The
  // json columns are compared as text because json has no equality operator.
  EXPECT_EQ(cli("SELECT count(*) FROM old o JOIN \"every type\" n USING (id) WHERE o.ba = n.ba AND o.tstz = n.tstz "
                "AND o.r = n.r AND o.d = n.d AND o.j::text = n.j::text"),
            "2\n");
}

TEST(SqlExportRoundTrip, SqliteLoadsEveryValueBackWithItsStorageClass) {
  kavrin::testing::TempDir dir;
  const std::string path = (dir / "data.db").string();
  auto cli = [&](const std::string& sql) { return kavrin::testing::sqlite3_cli(path, sql); };
  cli(fmt::format("CREATE TABLE \"{}\" ({}); INSERT INTO \"{}\" VALUES {};", kSqlite.name, kSqlite.columns,
                  kSqlite.name, kSqlite.rows));
  DbManager db;
  ASSERT_TRUE(db.connect(ConnectionConfig{"c", "c", DbType::SQLite, path, 0, ""}).ok());
  const std::string out = (dir / "out.sql").string();
  export_table(db, kSqlite.name, out);
  // Closed before the sqlite3 client changes the schema of the same file.
  db.disconnect("c");

  // The column list is given again in full so that the declared types, and with them the
  // affinities that act on each loaded literal, are the original's.
  cli("ALTER TABLE \"every type\" RENAME TO old; CREATE TABLE \"every type\" (" + kSqlite.columns + ");");
  cli(".read " + out);
  const std::string original = cli(fmt::format(kSqliteDump, "old"));
  EXPECT_EQ(cli(fmt::format(kSqliteDump, "\"every type\"")), original);
  // Shows that the original really held a blob in the TEXT column; otherwise two equal dumps would
  // say nothing about that case.
  EXPECT_NE(original.find("X'30783431'"), std::string::npos) << original;
}

// A stashed result comes back from the page as JSON: its values keep their
// column's literal forms too.
TEST(SqlExportRoundTrip, AStashedResultIsWrittenByItsColumnTypes) {
  kavrin::testing::TempDir dir;
  // The types pair with the keys of row by position, and the expected line lists the columns in
  // that same order.
  struct Case {
    DbType kind;
    std::vector<std::string> types;
    Json row;
    std::string line;
  };
  // The same kind of value takes a different literal per server. A TIMESTAMP of 13:14:15 UTC on
  // 2024-02-29 becomes the epoch second 1709212455, while a DATETIME only loses its T and offset.
  // Year -0043 becomes 0044 BC, as year 0 is 1 BC. "0x41" is bytes under BLOB but stays text under
  // TEXT, and a VARBINARY value without 0x is quoted as text. A backslash is doubled for MySQL
  // only.
  const std::vector<Case> cases = {
      {DbType::MySQL,
       {"DATETIME", "TIMESTAMP", "VARBINARY", "VARBINARY", "JSON", "BOOLEAN", "BIGINT UNSIGNED", "TEXT"},
       Json::parse(R"({"dt":"2024-02-29T13:14:15.250+00:00","ts":"2024-02-29T13:14:15+00:00","b":"0x00ff",
                       "t":"abc","j":"\"str\"","f":true,"n":18446744073709551615,"x":"a\\b'c"})"),
       "INSERT INTO `r` (`dt`, `ts`, `b`, `t`, `j`, `f`, `n`, `x`) VALUES ('2024-02-29 13:14:15.250', "
       "FROM_UNIXTIME(1709212455), X'00ff', 'abc', '\"str\"', 1, 18446744073709551615, 'a\\\\b''c');\n"},
      {DbType::PostgreSQL,
       {"BYTEA", "DATE", "TIMESTAMPTZ", "JSONB", "BOOL", "TEXT"},
       Json::parse(R"({"b":"0x00ff","d":"-0043-03-15","tz":"2024-02-29T13:14:15+00:00","j":{"a":[1,2]},"f":false,
                       "x":"a\\b"})"),
       "INSERT INTO \"r\" (\"b\", \"d\", \"tz\", \"j\", \"f\", \"x\") VALUES ('\\x00ff', '0044-03-15 BC', "
       "'2024-02-29T13:14:15+00:00', '{\"a\":[1,2]}', FALSE, 'a\\b');\n"},
      {DbType::SQLite,
       {"BLOB", "TEXT", "REAL", "BOOLEAN"},
       Json::parse(R"({"b":"0x41","t":"0x41","r":1.0,"f":true})"),
       "INSERT INTO `r` (`b`, `t`, `r`, `f`) VALUES (X'41', '0x41', 1.0, 1);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", static_cast<int>(c.kind)));
    // No connection id is set: the kind of database is passed to the export directly.
    ExportConfig e;
    e.source_name = "r";
    e.output_format = "sql";
    e.output_path = (dir / "stash.sql").string();
    Status done = kavrin::testing::export_stashed(c.kind, kavrin::testing::one_row_result(c.types, c.row), e);
    ASSERT_TRUE(done.ok()) << done.error();
    // The whole file is compared and the cases share one path, so each export must replace what
    // the one before it wrote.
    EXPECT_EQ(slurp(e.output_path), c.line);
  }
}
