// Values that an export must keep, each read back by the file's consumer: the
// SQL file run by the server's own client (its file command, as a user runs
// a file), CSV by Python's csv module and by our import, XLSX by openpyxl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "db_manager/export_values.hpp"
#include "db/utils.hpp"
#include "support/db_cli.hpp"
#include "support/export_request.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using kavrin::testing::run_command;
using kavrin::testing::slurp;

namespace {

enum class Engine { MariaDB, PostgreSQL, SQLite };

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  switch (info.param) {
    case Engine::MariaDB: return "MariaDB";
    case Engine::PostgreSQL: return "PostgreSQL";
    case Engine::SQLite: return "SQLite";
  }
  return "";
}

std::string python_reads(const std::string& program, const std::string& path) {
  auto out = run_command({"/usr/bin/python3", "-c", program, path});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  return out.output;
}

// An open connection "c" of one kind, with its database reached by its own client.
class ExportedValues : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    ConnectionConfig c;
    switch (GetParam()) {
      case Engine::MariaDB: {
        KAVRIN_MYSQL_COORDINATES_OR_SKIP(m);
        my_ = m;
        database_ = fmt::format("kvvalues{}_{}", ::getpid(), counter++);
        kavrin::testing::mariadb_cli(m.host, m.port, m.user, m.password,
                                     "CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4");
        c = ConnectionConfig{"c", "c", DbType::MySQL, m.host, m.port, m.user, m.password, database_};
        break;
      }
      case Engine::PostgreSQL: {
        KAVRIN_PG_SERVER_OR_SKIP(s);
        pg_ = std::make_unique<kavrin::testing::PgScratchDatabase>(s);
        database_ = pg_->name();
        c = ConnectionConfig{"c", "c", DbType::PostgreSQL, s.host, s.port, s.user, s.password, database_};
        break;
      }
      case Engine::SQLite:
        database_ = (dir / "data.db").string();
        cli("SELECT 1");
        c = ConnectionConfig{"c", "c", DbType::SQLite, database_, 0, ""};
        break;
    }
    auto connected = db.connect(c);
    ASSERT_TRUE(connected.ok()) << connected.error();
  }

  void TearDown() override {
    db.disconnect("c");
    if (GetParam() == Engine::MariaDB && !database_.empty()) {
      kavrin::testing::mariadb_cli(my_.host, my_.port, my_.user, my_.password, "DROP DATABASE " + database_);
    }
    pg_.reset();
  }

  Engine kind() const { return GetParam(); }

  // Statements through the database's own client; tab-separated rows.
  std::string cli(const std::string& sql) {
    switch (kind()) {
      case Engine::MariaDB:
        return kavrin::testing::mariadb_cli(my_.host, my_.port, my_.user, my_.password,
                                            "USE " + database_ + "; " + sql);
      case Engine::PostgreSQL: {
        const auto& s = pg_->server();
        return kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, database_, sql);
      }
      case Engine::SQLite: return kavrin::testing::sqlite3_cli(database_, sql);
    }
    return {};
  }

  // The file run by the client's own command for files, as a user runs it.
  void run_file(const std::string& path) {
    switch (kind()) {
      // A client command, such as source, starts a line of its own.
      case Engine::MariaDB: cli("\nsource " + path); return;
      case Engine::PostgreSQL: cli("\\i " + path); return;
      case Engine::SQLite: cli(".read " + path); return;
    }
  }

  // The original table renamed to `old`, an empty one of the same shape in its place.
  void set_aside(const std::string& table) {
    switch (kind()) {
      case Engine::MariaDB: cli("RENAME TABLE " + table + " TO old; CREATE TABLE " + table + " LIKE old"); return;
      case Engine::PostgreSQL:
        cli("ALTER TABLE " + table + " RENAME TO old; CREATE TABLE " + table + " (LIKE old)");
        return;
      case Engine::SQLite:
        cli("ALTER TABLE " + table + " RENAME TO old; CREATE TABLE " + table + " AS SELECT * FROM old WHERE 0");
        return;
    }
  }

  ExportConfig table_export(const std::string& table, const std::string& format, const std::string& file) {
    return kavrin::testing::table_export(table, format, (dir / file).string());
  }

  ExportConfig query_export(const std::string& query, const std::string& format, const std::string& file) {
    ExportConfig e = table_export("", format, file);
    e.source_type = "query";
    e.source_name.reset();
    e.query = query;
    return e;
  }

  // The file imported into `table`, its header naming the columns; the final report.
  std::string import(const std::string& path, const std::string& table, const std::vector<std::string>& columns) {
    ImportConfig c;
    c.connection_id = "c";
    c.file_path = path;
    c.target_table = table;
    c.has_header = true;
    for (const auto& column : columns) c.column_mappings[column] = column;
    std::string last;
    Status done = db.perform_import(c, [&](uint64_t current, uint64_t, uint64_t successes, uint64_t errors,
                                           const std::string& message, const std::vector<std::string>& log) {
      last = fmt::format("{}: {} rows, {} in, {} refused{}", message, current, successes, errors,
                         errors ? "\n" + log.back() : "");
    });
    EXPECT_TRUE(done.ok()) << done.error();
    return last;
  }

  kavrin::test::ServerCoordinates my_;
  std::unique_ptr<kavrin::testing::PgScratchDatabase> pg_;
  std::string database_;
  kavrin::testing::TempDir dir;
  DbManager db;
};

using ServerValues = ExportedValues;

// The exact decimal of a float, which every server rounds to that float.
std::string exact_decimal(float f) { return fmt::format("{:.17g}", static_cast<double>(f)); }

}  // namespace

// The largest float's shortest text (3.4028235e+38) lies beyond the float's
// range, and one float's text rounds twice to its neighbour when read as a
// double: the SQL file and the CSV file still give back every float, and an
// ordinary value keeps its short text.
TEST_P(ServerValues, FloatsAtTheirLimitsComeBackAsTheSameFloat) {
  const std::vector<float> floats = {FLT_MAX,
                                     -FLT_MAX,
                                     FLT_MIN,
                                     -FLT_MIN,
                                     std::numeric_limits<float>::denorm_min(),
                                     FLT_MIN - std::numeric_limits<float>::denorm_min(),
                                     0.1f,
                                     7.038531e-26f,
                                     -1.1f,
                                     16777216.0f,
                                     0.0f};
  cli(fmt::format("CREATE TABLE fl (id INT PRIMARY KEY, f {})", kind() == Engine::MariaDB ? "FLOAT" : "real"));
  std::string values;
  for (size_t i = 0; i < floats.size(); ++i) {
    values += fmt::format("{}({}, {})", i ? ", " : "", i, exact_decimal(floats[i]));
  }
  cli("INSERT INTO fl VALUES " + values);
  const std::string all = std::to_string(floats.size()) + "\n";
  ASSERT_EQ(cli("SELECT count(DISTINCT f) FROM fl"), all);

  auto sql = table_export("fl", "sql", "fl.sql");
  ASSERT_TRUE(db.perform_export(sql).ok());
  const std::string file = slurp(sql.output_path);
  EXPECT_NE(file.find("VALUES (6, 0.1);"), std::string::npos) << file;
  EXPECT_NE(file.find("VALUES (9, 16777216.0);"), std::string::npos) << file;
  auto csv = table_export("fl", "csv", "fl.csv");
  ASSERT_TRUE(db.perform_export(csv).ok());
  EXPECT_NE(slurp(csv.output_path).find("\n6,0.1\n"), std::string::npos);

  set_aside("fl");
  run_file(sql.output_path);
  const std::string same = "SELECT count(*) FROM old JOIN fl ON fl.id = old.id AND fl.f = old.f";
  EXPECT_EQ(cli(same), all);
  cli("DELETE FROM fl");
  EXPECT_EQ(import(csv.output_path, "fl", {"id", "f"}),
            fmt::format("Finished: {0} rows, {0} in, 0 refused", floats.size()));
  EXPECT_EQ(cli(same), all);
}

// What is written for a float's shown value, and for values no float shows.
TEST(Float32ToWrite, TheShownValueUnlessTheServerWouldReadAnotherFloat) {
  struct Case {
    double shown, written;
  };
  const Case cases[] = {
      {3.4028235e+38, 3.4028234663852886e+38},
      {-3.4028235e+38, -3.4028234663852886e+38},
      // Its text, read as a double, lies on the middle between two floats,
      // and the nearest float to that double is its neighbour.
      {7.038531e-26, static_cast<double>(7.038531e-26f)},
      {0.1, 0.1},
      {1.4e-45, 1.4e-45},
      {1.1754944e-38, 1.1754944e-38},
      {0.0, 0.0},
      // No float is shown so: left to the server.
      {0.30000000000000004, 0.30000000000000004},
      {1e39, 1e39},
      {INFINITY, INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(float32_to_write(c.shown), c.written) << fmt::format("{}", c.shown);
}

// Every control character, and a CR before a line feed, which the clients
// drop when they run a file; NUL where the database's texts hold it.
TEST_P(ExportedValues, ControlCharactersComeBackFromTheSqlFileAsTheyWere) {
  std::string controls;
  for (int c = 1; c < 32; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7f|a\r\nb\r\n\r\n|\r";
  std::vector<std::string> texts = {controls, "line\r\n", "\r", "\x1a"};
  if (kind() != Engine::PostgreSQL) texts.push_back(std::string("a\0b\r\n\0", 7));
  std::string values;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string hex = bytes_to_hex(texts[i]);
    const std::string text = kind() == Engine::MariaDB      ? "CONVERT(UNHEX('" + hex + "') USING utf8mb4)"
                             : kind() == Engine::PostgreSQL ? "convert_from('\\x" + hex + "'::bytea, 'UTF8')"
                                                          : "CAST(X'" + hex + "' AS TEXT)";
    values += fmt::format("{}({}, {})", i ? ", " : "", i, text);
  }
  cli("CREATE TABLE ct (id INT PRIMARY KEY, s TEXT)");
  cli("INSERT INTO ct VALUES " + values);
  const std::string dump = kind() == Engine::MariaDB ? "SELECT id, HEX(s) FROM ct ORDER BY id"
                           : kind() == Engine::PostgreSQL
                               ? "SELECT id, upper(encode(convert_to(s, 'UTF8'), 'hex')) FROM ct ORDER BY id"
                               : "SELECT id, typeof(s), hex(s) FROM ct ORDER BY id";
  const std::string original = cli(dump);
  ASSERT_NE(original.find(bytes_to_hex(controls).substr(0, 8)), std::string::npos) << original;

  // A table and a query's result, whose texts take the general path.
  auto query = query_export("SELECT * FROM ct", "sql", "query.sql");
  query.source_name = "ct";
  const std::vector<ExportConfig> exports = {table_export("ct", "sql", "table.sql"), query};
  for (const auto& e : exports) ASSERT_TRUE(db.perform_export(e).ok());
  cli("DELETE FROM ct");
  for (const auto& e : exports) {
    SCOPED_TRACE(e.output_path);
    run_file(e.output_path);
    EXPECT_EQ(cli(dump), original);
    cli("DELETE FROM ct");
  }
}

// Rows that repeat a column name: each column written with its own value, a
// selection by name taking the first column of that name, and a SQL file
// refused for the column it cannot name apart.
TEST_P(ExportedValues, EachOfTwoColumnsOfOneNameKeepsItsValue) {
  cli("CREATE TABLE l (id INT, name TEXT); CREATE TABLE r (id INT, note TEXT);"
      "INSERT INTO l VALUES (1, 'left'); INSERT INTO r VALUES (2, 'right')");
  const std::string join = "SELECT l.id, r.id, name, note FROM l, r";
  auto csv = query_export("SELECT 1 AS a, 2 AS a, 3 AS b", "csv", "repeat.csv");
  ASSERT_TRUE(db.perform_export(csv).ok());
  EXPECT_EQ(python_reads("import csv,sys; print(list(csv.reader(open(sys.argv[1], newline=''))))", csv.output_path),
            "[['a', 'a', 'b'], ['1', '2', '3']]\n");
  csv.columns = std::vector<std::string>{"b", "a", "a"};
  ASSERT_TRUE(db.perform_export(csv).ok());
  EXPECT_EQ(slurp(csv.output_path), "b,a,a\n3,1,1\n");

  auto xlsx = query_export(join, "excel", "join.xlsx");
  ASSERT_TRUE(db.perform_export(xlsx).ok());
  EXPECT_EQ(python_reads("import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active;"
                         "print([[c.value for c in r] for r in ws.iter_rows()])",
                         xlsx.output_path),
            "[['id', 'id', 'name', 'note'], [1, 2, 'left', 'right']]\n");

  auto sql = query_export(join, "sql", "join.sql");
  EXPECT_EQ(db.perform_export(sql).error(), "Cannot export to SQL: the column `id` appears twice in the result");
  EXPECT_FALSE(std::filesystem::exists(sql.output_path));
}

// The result on screen comes back from the page keyed by name, one value for
// both columns: an export that needs both says so instead of writing one twice.
TEST(ExportedStash, ARepeatedNameThatTheRowsHoldOnceIsRefused) {
  kavrin::testing::TempDir dir;
  // The page's row holds a and b once, for the three columns a, a and b.
  QueryResult stash = kavrin::testing::one_row_result({}, Json::parse(R"({"a":2,"b":3})"));
  stash.columns = {"a", "a", "b"};
  stash.column_types = {"INTEGER", "INTEGER", "INTEGER"};
  auto export_to = [&](const ExportConfig& e) { return kavrin::testing::export_stashed(DbType::SQLite, stash, e); };
  ExportConfig e;
  for (const char* format : {"csv", "excel"}) {
    e.output_format = format;
    e.output_path = (dir / "out").string();
    EXPECT_EQ(export_to(e).error(),
              "Cannot export the column `a`: the result has two columns of that name and its rows hold one value "
              "for both; export its query instead");
    EXPECT_FALSE(std::filesystem::exists(e.output_path));
  }
  e.output_format = "sql";
  EXPECT_EQ(export_to(e).error(), "Cannot export to SQL: the column `a` appears twice in the result");
  e.output_format = "csv";
  e.columns = std::vector<std::string>{"b"};
  Status done = export_to(e);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(slurp(e.output_path), "b\n3\n");
}

// An empty text is "" in CSV and NULL an empty field, so a table of one text
// column comes back with every row.
TEST_P(ExportedValues, EmptyTextsComeBackFromCsvAsRows) {
  cli("CREATE TABLE words (w VARCHAR(10)); INSERT INTO words VALUES (''), ('x'), (''), (''), ('y');"
      "CREATE TABLE pairs (id INT, w VARCHAR(10)); INSERT INTO pairs VALUES (1, ''), (2, NULL), (3, 'z')");
  auto words = table_export("words", "csv", "words.csv");
  ASSERT_TRUE(db.perform_export(words).ok());
  EXPECT_EQ(python_reads("import csv,sys; print(list(csv.reader(open(sys.argv[1], newline=''))))", words.output_path),
            "[['w'], [''], ['x'], [''], [''], ['y']]\n");
  auto pairs = table_export("pairs", "csv", "pairs.csv");
  ASSERT_TRUE(db.perform_export(pairs).ok());
  EXPECT_EQ(slurp(pairs.output_path), "id,w\n1,\"\"\n2,\n3,z\n");

  set_aside("words");
  EXPECT_EQ(import(words.output_path, "words", {"w"}), "Finished: 5 rows, 5 in, 0 refused");
  EXPECT_EQ(cli("SELECT count(*) FROM words WHERE w = ''"), "3\n");
  EXPECT_EQ(cli("SELECT count(*) FROM (SELECT * FROM old EXCEPT SELECT * FROM words) d"), "0\n");
}

// Dates, times and zone-less date-times that a sheet can hold are date cells
// showing the whole value (the 1900 system's false 29 February counted);
// values before 1900, past a day, finer than a millisecond or with a zone
// stay text. Imported again, the sheet gives every value back.
TEST_P(ExportedValues, DatesAreDateCellsThatShowTheWholeValue) {
  const char* columns = kind() == Engine::MariaDB      ? "d DATE, t TIME(6), ts DATETIME(6), tz TIMESTAMP(3) NULL"
                        : kind() == Engine::PostgreSQL ? "d date, t time(3), ts timestamp(6), tz timestamptz"
                                                       : "d DATE, t TIME, ts DATETIME, tz TEXT";
  const char* zoned = kind() == Engine::MariaDB      ? "FROM_UNIXTIME(1709212455)"
                      : kind() == Engine::PostgreSQL ? "'2024-02-29 13:14:15+00'"
                                                     : "'2024-02-29T13:14:15+00:00'";
  // A time that is no time of day, and the text it is shown as.
  const char* past_a_day = kind() == Engine::MariaDB      ? "'-01:00:00'"
                           : kind() == Engine::PostgreSQL ? "'24:00:00'"
                                                          : "'25:00:00'";
  const std::string past_a_day_shown = kind() == Engine::MariaDB ? "'-01:00:00.000000'" : past_a_day;
  cli(fmt::format("CREATE TABLE dated (id INT PRIMARY KEY, {})", columns));
  cli(fmt::format("INSERT INTO dated VALUES (1, '1900-01-01', '00:00:00', '1900-01-01 00:00:00', {}),"
                  "(2, '1900-02-28', '13:14:15.250', '1900-02-28 23:59:59.999', NULL),"
                  "(3, '1900-03-01', '23:59:59.999', '1900-03-01 00:00:00.001', NULL),"
                  "(4, '2024-02-29', '12:00:00', '2024-02-29 13:14:15.123456', NULL),"
                  "(5, '9999-12-31', NULL, '9999-12-31 23:59:59.999', NULL),"
                  "(6, '1899-12-31', {}, '1899-12-31 12:00:00', NULL),"
                  "(7, '2024-02-29', '13:14:15.2', '2024-02-29T13:14:15.000', NULL)",
                  zoned, past_a_day));
  // Another form of a value: a server shows its own, SQLite keeps the text.
  const std::string other_forms =
      kind() == Engine::SQLite
          ? "datetime.datetime(2024, 2, 29, 0, 0) yyyy-mm-dd, '13:14:15.2', '2024-02-29T13:14:15.000', None\n"
          : "datetime.datetime(2024, 2, 29, 0, 0) yyyy-mm-dd, datetime.time(13, 14, 15, 200000) hh:mm:ss.000, "
            "datetime.datetime(2024, 2, 29, 13, 14, 15) yyyy-mm-dd hh:mm:ss, None\n";
  auto xlsx = table_export("dated", "excel", "dated.xlsx");
  ASSERT_TRUE(db.perform_export(xlsx).ok());
  EXPECT_EQ(python_reads("import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active\n"
                         "for r in ws.iter_rows(min_row=2, min_col=2):"
                         " print(', '.join(repr(c.value) + (' ' + c.number_format if c.is_date else '') for c in r))\n"
                         "print({k: int(d.width) for k, d in sorted(ws.column_dimensions.items())})",
                         xlsx.output_path),
            "datetime.datetime(1900, 1, 1, 0, 0) yyyy-mm-dd, datetime.time(0, 0) hh:mm:ss, "
            "datetime.datetime(1900, 1, 1, 0, 0) yyyy-mm-dd hh:mm:ss, '2024-02-29T13:14:15+00:00'\n"
            "datetime.datetime(1900, 2, 28, 0, 0) yyyy-mm-dd, datetime.time(13, 14, 15, 250000) hh:mm:ss.000, "
            "datetime.datetime(1900, 2, 28, 23, 59, 59, 999000) yyyy-mm-dd hh:mm:ss.000, None\n"
            "datetime.datetime(1900, 3, 1, 0, 0) yyyy-mm-dd, datetime.time(23, 59, 59, 999000) hh:mm:ss.000, "
            "datetime.datetime(1900, 3, 1, 0, 0, 0, 1000) yyyy-mm-dd hh:mm:ss.000, None\n"
            "datetime.datetime(2024, 2, 29, 0, 0) yyyy-mm-dd, datetime.time(12, 0) hh:mm:ss, "
            "'2024-02-29 13:14:15.123456', None\n"
            "datetime.datetime(9999, 12, 31, 0, 0) yyyy-mm-dd, None, "
            "datetime.datetime(9999, 12, 31, 23, 59, 59, 999000) yyyy-mm-dd hh:mm:ss.000, None\n"
            "'1899-12-31', " + past_a_day_shown + ", '1899-12-31 12:00:00', None\n" + other_forms +
            "{'B': 11, 'C': 13, 'D': 24}\n");

  set_aside("dated");
  EXPECT_EQ(import(xlsx.output_path, "dated", {"id", "d", "t", "ts"}), "Finished: 7 rows, 7 in, 0 refused");
  EXPECT_EQ(cli("SELECT count(*) FROM (SELECT id, d, t, ts FROM old EXCEPT SELECT id, d, t, ts FROM dated) e"), "0\n");
}

// The result on screen keeps its column types: a date-time without a zone is
// a date cell in each kind's own type names, one with a zone stays text.
TEST(ExportedStash, DateCellsFollowEachKindsTypeNames) {
  kavrin::testing::TempDir dir;
  struct Case {
    DbType kind;
    std::vector<std::string> types;
    Json row;
    std::string cells;
  };
  const std::vector<Case> cases = {
      {DbType::MySQL,
       {"DATETIME", "TIMESTAMP", "TIME"},
       Json::parse(R"({"dt":"2024-02-29T13:14:15.250+00:00","ts":"2024-02-29T13:14:15+00:00","t":"13:14:15"})"),
       "datetime.datetime(2024, 2, 29, 13, 14, 15, 250000), '2024-02-29T13:14:15+00:00', datetime.time(13, 14, 15)"},
      {DbType::PostgreSQL,
       {"TIMESTAMP", "TIMESTAMPTZ", "TIMETZ"},
       Json::parse(R"({"dt":"2024-02-29 13:14:15","ts":"2024-02-29T13:14:15+00:00","t":"13:14:15+05:30"})"),
       "datetime.datetime(2024, 2, 29, 13, 14, 15), '2024-02-29T13:14:15+00:00', '13:14:15+05:30'"},
      {DbType::SQLServer,
       {"Datetime2", "DatetimeOffsetn", "Timen"},
       Json::parse(R"({"dt":"2024-02-29 13:14:15.1234567","ts":"2024-02-29 13:14:15 +05:30","t":"13:14:15.003"})"),
       "'2024-02-29 13:14:15.1234567', '2024-02-29 13:14:15 +05:30', datetime.time(13, 14, 15, 3000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", static_cast<int>(c.kind)));
    ExportConfig e;
    e.output_format = "excel";
    e.output_path = (dir / "stash.xlsx").string();
    Status done = kavrin::testing::export_stashed(c.kind, kavrin::testing::one_row_result(c.types, c.row), e);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(python_reads("import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active;"
                           "print(', '.join(repr(c.value) for c in ws[2]))",
                           e.output_path),
              c.cells + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExportedValues, ::testing::Values(Engine::MariaDB, Engine::PostgreSQL, Engine::SQLite),
                         engine_name);
INSTANTIATE_TEST_SUITE_P(Servers, ServerValues, ::testing::Values(Engine::MariaDB, Engine::PostgreSQL), engine_name);
