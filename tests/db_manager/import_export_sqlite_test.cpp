// Imports into and exports from a real SQLite file, read back with the
// sqlite3 client, Python's csv module and openpyxl.
#include "source_dir.hpp"
#include "support/transfer_report.hpp"
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "db_manager/file_preview.hpp"
#include "support/number_books.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

using namespace kavrin;
using kavrin::testing::run_command;
using kavrin::testing::slurp;
using kavrin::testing::spit;

namespace {

// Path of a workbook kept in the source tree. The tests only read these; whatever a test writes or
// cuts goes into its own `dir`.
std::string fixture(const std::string& name) {
  return std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/" + name;
}

// Gives a test its own directory, database file and open connection. The code under test works
// through `db`, while `sql` reads and prepares the same file from a separate sqlite3 process, so
// an assertion on its output sees what was committed to the file, not what the connection
// believes. `import` and `multi_import` record their progress in `reports`, which holds the last
// run alone.
class SqliteTransfer : public ::testing::Test {
 protected:
  // `path` has to be set before the first `sql` call, which passes it to the client.
  void SetUp() override {
    path = (dir / "data.db").string();
    sql("SELECT 1;");
    // The first field, "s", is the id that `import` and `multi_import` put into their configs and
    // that the export tests name themselves.
    ConnectionConfig c{"s", "S", DbType::SQLite, path, 0, ""};
    auto connected = db.connect(c);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // connection that did not open.
    ASSERT_TRUE(connected.ok()) << connected.error();
  }

  // Runs SQL with the sqlite3 client; its output.
  std::string sql(const std::string& statements) {
    // The client prints one line per row with `|` between columns and nothing for NULL. Tests that
    // must tell NULL from an empty text therefore wrap the column in quote().
    auto out = run_command({"sqlite3", "-batch", path, statements});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failed statement the test is marked failed and goes on with the
    // output it got.
    EXPECT_EQ(out.exit_code, 0) << out.output;
    return out.output;
  }

  // `watch` sees each report as it comes, on the importing thread.
  Status import(ImportConfig config, std::stop_token stop = {},
                const std::function<void(const kavrin::testing::TransferReport&)>& watch = {}) {
    // Cleared before the call, so an import refused before its first report leaves `reports`
    // empty, which some tests check.
    reports.clear();
    config.connection_id = "s";
    return db.perform_import(
        config,
        [&](uint64_t c, uint64_t t, uint64_t s, uint64_t e, const std::string& m, std::vector<std::string> log) {
          reports.push_back({c, t, s, e, m, std::move(log)});
          // The reference is good until the next report, when push_back may move the elements; a
          // watcher must not keep it. The test for an empty `watch` matters since calling an empty
          // std::function throws.
          if (watch) watch(reports.back());
        },
        stop);
  }

  // Same recording as `import`, but without a stop token: no test here cancels a multi-sheet
  // import.
  Status multi_import(MultiSheetImportConfig config,
                      const std::function<void(const kavrin::testing::TransferReport&)>& watch = {}) {
    reports.clear();
    config.connection_id = "s";
    return db.perform_multi_import(config, [&](uint64_t c, uint64_t t, uint64_t s, uint64_t e,
                                               const std::string& m, std::vector<std::string> log) {
      reports.push_back({c, t, s, e, m, std::move(log)});
      if (watch) watch(reports.back());
    });
  }

  // Writes a workbook with openpyxl: `program` fills the workbook `wb`.
  std::string workbook(const std::string& name, const std::string& program) {
    // This local hides the member `path`, so the workbook gets its own file and the database stays
    // untouched.
    const std::string path = (dir / name).string();
    // The file name travels as sys.argv[1] instead of inside the program text, so it needs no
    // Python quoting. `program` stands on lines of its own and can use `wb`, `ws`, `openpyxl` and
    // `sys`.
    auto made = run_command({"/usr/bin/python3", "-c",
                             "import openpyxl,sys\nwb=openpyxl.Workbook(); ws=wb.active\n" + program + "\nwb.save(sys.argv[1])",
                             path});
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return path;
  }

  // The messages alone, in order of arrival, so that a test can compare the whole course of an
  // import in one assertion.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.message);
    return out;
  }

  // Mappings go from source column to target column. Nothing here is particular to CSV, so tests
  // also use it for workbooks in `dir`; a test that needs another delimiter, a sheet name or no
  // header row changes the returned config.
  ImportConfig csv_config(const std::string& file, const std::string& table, TextMap mappings) {
    ImportConfig c;
    c.file_path = (dir / file).string();
    c.target_table = table;
    c.column_mappings = std::move(mappings);
    c.has_header = true;
    return c;
  }

  // Declared before `db` and so destroyed after it: the directory object outlives the connection
  // to the file inside it.
  kavrin::testing::TempDir dir;
  std::string path;
  DbManager db;
  // Filled by the callbacks of `import` and `multi_import`, on whichever thread runs the import. A
  // test that imports on another thread must wait for that thread before reading it.
  std::vector<kavrin::testing::TransferReport> reports;
};

}  // namespace

TEST_F(SqliteTransfer, CsvIntoAMissingTableCreatesItAndReportsEveryStage) {
  spit(dir / "people.csv", "name,age\nAnn,30\nBob,41\nCy,\n");
  ASSERT_TRUE(import(csv_config("people.csv", "people", {{"name", "name"}, {"age", "age"}})).ok());
  // Three rows give two "Importing..." reports, one after the first row and one after the last.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Initializing...", "Checking table...", "Creating table...",
                                                  "Executing SQL...", "Table ready", "Parsing file...", "Starting...",
                                                  "Importing...", "Importing...", "Finished"}));
  // The indexes follow the message list above: 6 is "Starting...", which already knows the total,
  // and 7 and 8 are the two "Importing..." reports.
  EXPECT_EQ(reports[6].total, 3u);
  EXPECT_EQ(reports[7].current, 1u);
  EXPECT_EQ(reports[8].current, 3u);
  const auto& log = reports.back().log;
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], "Starting import to table: people");
  EXPECT_EQ(log[1], "Checking if table `people` exists...");
  EXPECT_EQ(log[2], "Table `people` not found. Preparing to create it...");
  // rfind with position 0 is a starts-with test. The generated statement itself is left open here
  // and is checked by its effect on the table.
  EXPECT_EQ(log[3].rfind("Generated Create SQL: ", 0), 0u);
  EXPECT_EQ(log[4], "Table created successfully.");
  EXPECT_EQ(log[5], "Parsing source file...");
  EXPECT_EQ(log[6], "Importing 3 rows...");
  EXPECT_EQ(log[7], "Import finished. Success: 3, Errors: 0");
  // Columns in file order, TEXT, nullable; an empty field is the empty text.
  EXPECT_EQ(sql("SELECT name, type, \"notnull\" FROM pragma_table_info('people');"), "name|TEXT|0\nage|TEXT|0\n");
  // quote() shows that 30 was stored as the text '30', and that Cy's missing age is '' and not
  // NULL; unquoted, both would print as nothing.
  EXPECT_EQ(sql("SELECT name, quote(age) FROM people ORDER BY rowid;"), "Ann|'30'\nBob|'41'\nCy|''\n");

  // Again into the table that now exists.
  ASSERT_TRUE(import(csv_config("people.csv", "people", {{"name", "name"}})).ok());
  // With the table present, the three messages about creating it are absent and the import goes
  // from the check straight to parsing.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Initializing...", "Checking table...", "Parsing file...",
                                                  "Starting...", "Importing...", "Importing...", "Finished"}));
  EXPECT_EQ(reports.back().log[2], "Target table `people` already exists.");
  // The second run maps `name` alone, so its three rows have a NULL `age`. count(*) sees 3 + 3
  // rows, while count(age) skips the NULLs and counts the first three, Cy's empty text among them.
  EXPECT_EQ(sql("SELECT count(*), count(age) FROM people;"), "6|3\n");
}

TEST_F(SqliteTransfer, AStopBeforeTheFirstRowCreatesNothingAndEndsWithTheCancelledReport) {
  spit(dir / "people.csv", "name,age\nAnn,30\nBob,41\n");
  std::stop_source stop;
  // Requested before the import is called, so the token is already stopped when it gets there.
  stop.request_stop();
  auto done = import(csv_config("people.csv", "people", {{"name", "name"}, {"age", "age"}}), stop.get_token());
  // A cancelled import returns an ok status; the caller learns of the cancellation from the last
  // report.
  ASSERT_TRUE(done.ok()) << done.error();
  // One report in all: not even "Initializing..." comes before the cancellation.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.back().message, "Error: Import cancelled by user");
  EXPECT_EQ(reports.back().log.back(), "Fatal Error: Import cancelled by user");
  EXPECT_EQ(reports.back().successes, 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'people';"), "0\n");
}

// Another program's write lock on the file, held until the end of the scope.
class SqliteFileLock {
 public:
  // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first statement
  // that needs one. The checks are EXPECTs because fatal assertions cannot be used in a
  // constructor.
  explicit SqliteFileLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Nothing was written under the lock, so the rollback just releases it and leaves the file as it
  // was.
  ~SqliteFileLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  // Owned by this object from the constructor's open to the destructor's close.
  sqlite3* db_ = nullptr;
};

// A file locked by another program at the table check says so; the table
// that exists is neither taken for a missing one nor created again.
TEST_F(SqliteTransfer, ALockedFileAtTheTableCheckIsReportedAsLocked) {
  sql("CREATE TABLE held (name TEXT); INSERT INTO held VALUES ('kept');");
  spit(dir / "held.csv", "name\nAnn\n");
  {
    // The inner scope matters: the lock has to be gone before the `sql` call at the end, which
    // would otherwise meet it too. No stop is passed, so the import waits until its own lock wait
    // gives up.
    SqliteFileLock lock(path);
    auto done = import(csv_config("held.csv", "held", {{"name", "name"}}));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Failed to check table `held`: database is locked");
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{"Initializing...", "Checking table...", "Error"}));
  // The search is for lower-case "create", which would catch the line "Preparing to create it..."
  // that a missing table brings.
  for (const auto& line : reports.back().log) EXPECT_EQ(line.find("create"), std::string::npos) << line;
  EXPECT_EQ(sql("SELECT name FROM held;"), "kept\n");
}

// A stop while the table check waits for another program's lock ends the
// import at once, not when the wait for the lock gives up.
TEST_F(SqliteTransfer, AStopWhileTheFileIsLockedEndsTheImportAtOnce) {
  sql("CREATE TABLE held (name TEXT);");
  spit(dir / "held.csv", "name\nAnn\n");
  // Declared before `ended`, so it is released after it. The future of std::async waits for its
  // task when destroyed, so even if an assertion leaves the test early, the import ends before the
  // lock and the other locals it refers to are gone.
  SqliteFileLock lock(path);
  std::stop_source stop;
  // Carries the news from the importing thread to this one that the table check has begun.
  std::promise<void> checking;
  bool told = false;
  auto ended = std::async(std::launch::async, [&] {
    return import(csv_config("held.csv", "held", {{"name", "name"}}), stop.get_token(),
                  [&](const kavrin::testing::TransferReport& r) {
                    // A promise can be set once; a second set_value would throw inside the
                    // progress callback. `told` prevents that and is touched by the importing
                    // thread alone.
                    if (r.message == "Checking table..." && !told) {
                      told = true;
                      checking.set_value();
                    }
                  });
  });
  // The 30 seconds are a bound against hanging, not an expected time.
  ASSERT_EQ(checking.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Well inside the wait for the lock, which lasts seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken before the request, so the measured time covers the whole reaction to the stop.
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The lock wait would end 4.7 s later; the bound leaves room for busy cores.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  // Once get() has returned, the importing thread's writes to `reports` are visible here, and the
  // checks below can read it.
  auto done = ended.get();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(reports.back().message, "Error: Import cancelled by user");
  EXPECT_EQ(reports.back().successes, 0u);
}

TEST_F(SqliteTransfer, EachRowFailsOnItsOwnAndTheLogKeepsItsLastThousandLines) {
  sql("CREATE TABLE u (k TEXT UNIQUE);");
  std::string csv = "k\n";
  // Row 42 carries "1" again, which row 1 has already put into the UNIQUE column. The value 42
  // therefore does not occur, and 249 of the 250 rows go in.
  for (int i = 1; i <= 250; ++i) csv += (i == 42 ? "1" : std::to_string(i)) + "\n";
  spit(dir / "u.csv", csv);
  ASSERT_TRUE(import(csv_config("u.csv", "u", {{"k", "k"}})).ok());
  std::vector<uint64_t> at;
  for (const auto& r : reports) {
    if (r.message == "Importing...") at.push_back(r.current);
  }
  // Progress comes after the first row, then after another hundred at a time, and after the last
  // row even though 250 is not on that step.
  EXPECT_EQ(at, (std::vector<uint64_t>{1, 101, 201, 250}));
  EXPECT_EQ(reports.back().successes, 249u);
  EXPECT_EQ(reports.back().errors, 1u);
  const auto& log = reports.back().log;
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Row 42 Error: UNIQUE", 0) == 0; }),
            log.end());
  EXPECT_EQ(sql("SELECT count(*) FROM u;"), "249\n");

  // 1,500 failing rows: the oldest lines give way.
  std::string all_fail = "k\n";
  // The value 1 is in the table since the first import, so the very first row fails like the rest.
  for (int i = 1; i <= 1500; ++i) all_fail += "1\n";
  spit(dir / "fail.csv", all_fail);
  ASSERT_TRUE(import(csv_config("fail.csv", "u", {{"k", "k"}})).ok());
  const auto& last = reports.back().log;
  ASSERT_EQ(last.size(), 1000u);
  // The finishing line takes one of the 1,000 places and leaves 999 for row errors: rows 502 to
  // 1500, since 1500 - 999 + 1 = 502. The lines about the table check and the start have given way
  // as well.
  EXPECT_EQ(last.front().rfind("Row 502 Error: ", 0), 0u) << last.front();
  EXPECT_EQ(last[998].rfind("Row 1500 Error: ", 0), 0u);
  EXPECT_EQ(last.back(), "Import finished. Success: 0, Errors: 1500");
  EXPECT_EQ(reports.back().errors, 1500u);
}

// Rows go in by large transactions; the three a check refuses, the first,
// one in the middle and the last, are named alone and the rest stay.
TEST_F(SqliteTransfer, ThreeRefusedRowsOfTwentyThousandAreNamedAndEveryOtherRowGoesIn) {
  sql("CREATE TABLE many (k INTEGER PRIMARY KEY, v INTEGER NOT NULL CHECK (v >= 0));");
  std::string csv = "k,v\n";
  // Rows 1, 9999 and 20000 get -1, which the CHECK refuses. The others get i % 7, a value from 0
  // to 6, which passes.
  for (int i = 1; i <= 20000; ++i) csv += fmt::format("{},{}\n", i, i == 1 || i == 9999 || i == 20000 ? -1 : i % 7);
  spit(dir / "many.csv", csv);
  ASSERT_TRUE(import(csv_config("many.csv", "many", {{"k", "k"}, {"v", "v"}})).ok());
  std::vector<std::string> errors;
  // Collects each row error in the log, so that an extra refused row would show as well as a
  // missing one. Three errors and the few stage lines stay far below the log's limit.
  for (const auto& line : reports.back().log) {
    if (line.rfind("Row ", 0) == 0) errors.push_back(line);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Row 1 Error: CHECK constraint failed: v >= 0",
                                              "Row 9999 Error: CHECK constraint failed: v >= 0",
                                              "Row 20000 Error: CHECK constraint failed: v >= 0"}));
  EXPECT_EQ(reports.back().message, "Finished");
  EXPECT_EQ(reports.back().successes, 19997u);
  EXPECT_EQ(reports.back().errors, 3u);
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 19997, Errors: 3");
  // The numbers 1 to 20000 add up to 200010000; without the refused 1, 9999 and 20000 that is
  // 199980000. The smallest key left is 2 and the largest 19999, so sum and ends together show
  // that just those three are absent.
  EXPECT_EQ(sql("SELECT count(*), sum(k), min(k), max(k) FROM many;"),
            fmt::format("19997|{}|2|19999\n", 20000LL * 20001 / 2 - 1 - 9999 - 20000));
}

// A byte-order mark is no part of the first header; an empty cell is NULL in
// a nullable column that is not a text column, and stays '' in a text one.
TEST_F(SqliteTransfer, ByteOrderMarksAndEmptyCellsIntoTypedNullableColumns) {
  sql("CREATE TABLE sparse (id INTEGER PRIMARY KEY, n INTEGER, d DECIMAL(10,2), day DATE, note VARCHAR(10),"
      " must INTEGER NOT NULL DEFAULT 0);");
  const TextMap columns{{"id", "id"}, {"n", "n"}, {"d", "d"}, {"day", "day"}, {"note", "note"}, {"must", "must"}};
  // In row 1 `must` is NOT NULL and so cannot take NULL: its empty cell is stored as ''. SQLite
  // keeps that as text in an INTEGER column because it does not read as a number.
  const std::string want = "1|NULL|NULL|NULL|''|''\n2|5|3.25|'2024-01-02'|'x'|7\n";
  const std::string query = "SELECT id, quote(n), quote(d), quote(day), quote(note), quote(must) FROM sparse ORDER BY id;";
  // If the mark's three bytes were kept, the first header would not equal "id", and the mapping
  // for that column would find nothing.
  for (const std::string bom : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(bom.empty() ? "without a mark" : "with a mark");
    // Each pass inserts ids 1 and 2 again, which the primary key would refuse if the rows of the
    // previous pass were still there.
    sql("DELETE FROM sparse;");
    spit(dir / "sparse.csv", bom + "id,n,d,day,note,must\n1,,,,,\n2,5,3.25,2024-01-02,x,7\n");
    ASSERT_TRUE(import(csv_config("sparse.csv", "sparse", columns)).ok());
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 0");
    EXPECT_EQ(sql(query), want);
  }
  sql("DELETE FROM sparse;");
  const std::string book = (dir / "sparse.xlsx").string();
  // None leaves a cell empty, so the workbook holds the same two rows as the CSV file and has to
  // give the same result.
  auto made = run_command({"/usr/bin/python3", "-c",
                           "import openpyxl,sys; wb=openpyxl.Workbook(); ws=wb.active;"
                           "ws.append(['id','n','d','day','note','must']); ws.append([1,None,None,None,None,None]);"
                           "ws.append([2,5,3.25,'2024-01-02','x',7]); wb.save(sys.argv[1])",
                           book});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ImportConfig c = csv_config("sparse.xlsx", "sparse", columns);
  ASSERT_TRUE(import(c).ok());
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 0");
  EXPECT_EQ(sql(query), want);
}

// Each kind of cell is stored in the storage class its column's type reads it
// as: hex into bytes, the word Infinity into a number, flags as integers,
// texts byte for byte, whole numbers as integers.
TEST_F(SqliteTransfer, EveryKindOfCellIsStoredInItsStorageClass) {
  // `any` has no declared type, so SQLite applies no conversion to it and the value shows the
  // storage class the import chose.
  sql("CREATE TABLE kinds (k INTEGER, b BLOB, r REAL, flag BOOLEAN, t TEXT, any);");
  const std::string book = (dir / "kinds.xlsx").string();
  auto made = run_command({"/usr/bin/python3", "-c",
                           "import openpyxl,sys; wb=openpyxl.Workbook(); ws=wb.active;"
                           "ws.append(['k','b','r','flag','t','any']);"
                           "ws.append([1,'0x4142','Infinity',True,'0x4142','x\\ty']);"
                           "ws.append([2,'plain','-Infinity',False,'a\\nb',2.5]);"
                           "ws.append([3,None,7.0,1,'',12]); wb.save(sys.argv[1])",
                           book});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const TextMap columns{{"k", "k"}, {"b", "b"}, {"r", "r"}, {"flag", "flag"}, {"t", "t"}, {"any", "any"}};
  ASSERT_TRUE(import(csv_config("kinds.xlsx", "kinds", columns)).ok());
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 3, Errors: 0");
  // '0x4142' becomes the bytes 41 42 in the BLOB column but stays as written in the TEXT one, and
  // 'plain', which is no hex, stays text even in the BLOB column. hex() works on a value's text
  // form: 780979 is x, tab, y; 322E35 is "2.5"; 3132 is "12". typeof beside it tells number from
  // text.
  EXPECT_EQ(sql("SELECT k, quote(b), quote(r), typeof(flag), quote(flag), quote(t), typeof(any), hex(any) FROM kinds ORDER BY k;"),
            "1|X'4142'|Inf|integer|1|'0x4142'|text|780979\n"
            "2|'plain'|-Inf|integer|0|'a\nb'|real|322E35\n"
            "3|''|7.0|integer|1|''|integer|3132\n");
}

TEST_F(SqliteTransfer, ABadRecordInsertsNothing) {
  // The second data row has one field where the header has two. Records are counted with the
  // header, so it is record 3.
  spit(dir / "bad.csv", "a,b\n1,2\n3\n4,5\n");
  auto failed = import(csv_config("bad.csv", "t", {{"a", "a"}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "CSV error in record 3: found 1 fields, expected 2");
  // The last report is still that of the parsing stage: an error found there comes back in the
  // status and adds no "Error" report, unlike a failure at the table check.
  EXPECT_EQ(reports.back().message, "Parsing file...");
  // The table was created before the file was read, and stays empty.
  EXPECT_EQ(sql("SELECT count(*) FROM t;"), "0\n");

  // The lambda changes the delimiter before the config is handed over. "§" is two bytes in UTF-8
  // and thus no ASCII character, and it is refused before the first report.
  auto refused = import([&] {
    auto c = csv_config("bad.csv", "t", {{"a", "a"}});
    c.delimiter = "§";
    return c;
  }());
  EXPECT_EQ(refused.error(), "Delimiter must be a single ASCII character");
  EXPECT_TRUE(reports.empty());
}

TEST_F(SqliteTransfer, PositionsDelimitersAndOtherExtensions) {
  spit(dir / "p.CSV", "a;b;c\nd;e;f\n");
  // Without a header the keys are positions counted from 0, and "+2" reads as 2. Position 7 lies
  // beyond the three fields of the file. The upper-case extension is still taken as CSV.
  auto c = csv_config("p.CSV", "p", {{"0", "x"}, {"+2", "z"}, {"7", "far"}, {"1", ""}});
  // Both lines are now data, so two rows are expected below.
  c.has_header = false;
  c.delimiter = ";";
  ASSERT_TRUE(import(c).ok());
  // "far" was created but names no column; the empty target makes nothing.
  EXPECT_EQ(sql("SELECT group_concat(name) FROM pragma_table_info('p');"), "x,z,far\n");
  // quote() shows that `far` got NULL, not an empty text: a position the file does not have is
  // left out of the insert.
  EXPECT_EQ(sql("SELECT x, z, quote(far) FROM p ORDER BY rowid;"), "a|c|NULL\nd|f|NULL\n");

  // The file's one line can be no more than the header, so no row is due. The import still ends as
  // finished, with a total of 0.
  spit(dir / "data.txt", "x\n");
  auto txt = csv_config("data.txt", "p", {{"x", "x"}});
  ASSERT_TRUE(import(txt).ok());
  EXPECT_EQ(reports.back().message, "Finished");
  EXPECT_EQ(reports.back().total, 0u);
  const auto& log = reports.back().log;
  EXPECT_EQ(log[log.size() - 2], "Importing 0 rows...");
  EXPECT_EQ(log.back(), "Import finished. Success: 0, Errors: 0");

  // The one mapping has an empty target, so nothing is left to build the missing table `fresh`
  // from. The table is prepared before the file is parsed, so it does not matter that the
  // delimiter is not set to ";" here.
  auto unmapped = csv_config("p.CSV", "fresh", {{"a", ""}});
  auto refused = import(unmapped);
  EXPECT_EQ(refused.error(), "No columns mapped for table creation");
  EXPECT_EQ(reports.back().message, "Error");
  EXPECT_EQ(reports.back().log.back(), "Error: No columns mapped for table creation");
}

TEST_F(SqliteTransfer, SpreadsheetCellsBecomeTheirJsonValues) {
  for (const char* file : {"features.xlsx", "features.ods", "features.xls"}) {
    SCOPED_TRACE(file);
    // extension() includes the dot, which substr(1) drops: "features.xlsx" goes into `t_xlsx`. A
    // table of its own per file lets each import create one.
    const std::string table = std::string("t_") + std::filesystem::path(file).extension().string().substr(1);
    ImportConfig c;
    c.file_path = fixture(file);
    c.target_table = table;
    c.has_header = true;
    c.column_mappings = {{"Name", "name"}, {"Amount", "amount"}, {"When", "at"}, {"Note", "note"}};
    ASSERT_TRUE(import(c).ok()) << reports.back().message;
    EXPECT_EQ(reports.back().total, 4u);
    // Numbers stay numbers, an empty cell is the empty text, a date its ISO text.
    EXPECT_EQ(sql("SELECT name, amount, at, quote(note) FROM " + table + " ORDER BY rowid LIMIT 1;"),
              "Zoë Ångström|42|2024-01-01|''\n");
  }
  // `has_header` stays at its default, and the row "a|b" arrives as data, so the columns are named
  // by position.
  ImportConfig offset;
  offset.file_path = fixture("features.xlsx");
  offset.target_table = "off";
  offset.sheet_name = "Offset";
  offset.column_mappings = {{"0", "first"}, {"1", "second"}};
  ASSERT_TRUE(import(offset).ok());
  EXPECT_EQ(sql("SELECT first, second FROM off ORDER BY rowid;"), "a|b\n1|2\n3|\n");

  // The config is otherwise the one that has just worked, so the sheet name alone causes the
  // error.
  offset.sheet_name = "Nope";
  EXPECT_EQ(import(offset).error(), "Worksheet 'Nope' not found");
}

// Date cells of every workbook kind arrive as ISO texts; numbers stay numbers.
TEST_F(SqliteTransfer, SpreadsheetDatesArriveAsIsoTexts) {
  sql("CREATE TABLE dated (d DATE, dt DATETIME, t TIME, n REAL);");
  for (const char* file : {"dates.xlsx", "dates_1904.xlsx", "openpyxl_dates_1904.xlsx", "dates.xls", "dates_1904.xls",
                           "dates.ods"}) {
    SCOPED_TRACE(file);
    // The table is shared by the files, so the rows of the previous one have to go before the
    // comparison.
    sql("DELETE FROM dated;");
    ImportConfig c;
    c.file_path = fixture(file);
    c.target_table = "dated";
    c.has_header = true;
    c.column_mappings = {{"d", "d"}, {"dt", "dt"}, {"t", "t"}, {"n", "n"}};
    ASSERT_TRUE(import(c).ok());
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 3, Errors: 0");
    // One expected text for the .xlsx and .xls books, whether their dates count from 1900 or 1904:
    // the import has to apply the book's own date system. Column `n` shows that plain numbers are
    // not turned into dates.
    std::string want = "1999-12-31|2024-02-29 00:00:00|00:00:01|0.5|real\n"
                       "2000-02-29|1970-01-01 00:00:01|23:59:59|-3.0|real\n"
                       "2024-01-02|2024-01-02 13:14:15.250|13:14:15|45293.0|real\n";
    const std::string_view name(file);
    // OpenDocument times arrive as ISO 8601 durations, so 00:00:01 is PT00H00M01S here. Date-times
    // have a "T" between date and time, and the midnight value is the bare date.
    if (name.ends_with(".ods")) {
      want = "1999-12-31|2024-02-29|PT00H00M01S|0.5|real\n"
             "2000-02-29|1970-01-01T00:00:01|PT23H59M59S|-3.0|real\n"
             "2024-01-02|2024-01-02T13:14:15.25|PT13H14M15S|45293.0|real\n";
    }
    // ISO dates sort as text in the order of time, so ORDER BY d gives a fixed order whatever the
    // type of file.
    EXPECT_EQ(sql("SELECT d, dt, t, n, typeof(n) FROM dated ORDER BY d;"), want);
  }
}

TEST_F(SqliteTransfer, MultiSheetImport) {
  MultiSheetImportConfig c;
  c.file_path = fixture("features.xlsx");
  c.has_header = true;
  // The middle sheet does not exist. It is noted in the log and passed over, the sheets around it
  // are imported, and the status stays ok.
  c.sheet_mappings = {{"People", "people"}, {"Nope", "nope"}, {"Offset", "offset"}};
  ASSERT_TRUE(multi_import(c).ok());
  // Sheets without a mapping of columns: each table is announced, then reports its first and its
  // last row. `People` brings 4 rows and `Offset` 2 below its header, 6 together.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Starting...", "Table: people", "Importing...", "Importing...",
                                                  "Table: offset", "Importing...", "Importing...", "Finished"}));
  const auto& log = reports.back().log;
  EXPECT_EQ(log[0], "Read sheet 'People': 4 rows");
  EXPECT_EQ(log[1].rfind("Cannot read sheet 'Nope': Worksheet 'Nope' not found", 0), 0u) << log[1];
  EXPECT_EQ(log[3], "Multi-sheet import: 2 sheets, 6 total rows");
  EXPECT_EQ(log.back(), "Import finished. Success: 6, Errors: 0");
  EXPECT_EQ(reports.back().current, 6u);
  // The new table takes its columns from the sheet's header row, in sheet order, since a sheet
  // mapping names nothing but sheet and table.
  EXPECT_EQ(sql("SELECT group_concat(name) FROM pragma_table_info('people');"),
            "Name,Amount,When,Time,Flag,Ratio,Double,Err,Note\n");
  // Empty cells are NULL here; numbers keep their kind.
  EXPECT_EQ(sql("SELECT count(*) FROM people WHERE Note IS NULL;"), "3\n");
  EXPECT_EQ(sql("SELECT typeof(Amount), Amount FROM people ORDER BY rowid LIMIT 1;"), "text|42\n");

  // Without a header row no table is created, so every row fails.
  c.has_header = false;
  // Without a header the sheet's first row counts as data too, so there are 3 rows to fail.
  c.sheet_mappings = {{"Offset", "none_such"}};
  // Failed rows are counted in the reports and do not make the status an error, even when no row
  // goes in.
  ASSERT_TRUE(multi_import(c).ok());
  EXPECT_EQ(reports.back().errors, 3u);
  EXPECT_EQ(reports.back().log[3].rfind("[none_such] Row 1 Error: ", 0), 0u) << reports.back().log[3];

  // A CSV file has no sheets: the multi-sheet import refuses it before the first report.
  c.file_path = (dir / "x.csv").string();
  spit(dir / "x.csv", "a\n1\n");
  EXPECT_FALSE(multi_import(c).ok());
  EXPECT_TRUE(reports.empty());
}

TEST_F(SqliteTransfer, ExportsReadBackByTheirConsumers) {
  // The third row gathers what the formats have to escape: a comma, double quotes, a backslash, a
  // letter outside ASCII and a line break. The table name adds a backtick and a space, and the
  // second row two NULLs.
  sql("CREATE TABLE \"we`ird t\" (id INTEGER, name TEXT, flag INTEGER, score REAL);"
      "INSERT INTO \"we`ird t\" VALUES (1, 'O''Brien', 1, 1.5), (2, NULL, 0, NULL), (3, 'a,b \"q\" \\ é\nline', NULL, -2);");
  ExportConfig e;
  e.connection_id = "s";
  e.source_type = "table";
  e.source_name = "we`ird t";

  e.output_format = "csv";
  e.output_path = (dir / "out.csv").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  // newline='' hands the line break inside the quoted field to Python's csv module unchanged;
  // json.dumps then makes quotes, breaks and the accented letter visible as escapes.
  auto csv = run_command({"/usr/bin/python3", "-c",
                          "import csv,sys,json; print(json.dumps(list(csv.reader(open(sys.argv[1], newline='')))))",
                          e.output_path});
  // NULL becomes an empty field. The -2 reads back as "-2.0" because it was stored in a REAL
  // column.
  EXPECT_EQ(csv.output,
            "[[\"id\", \"name\", \"flag\", \"score\"], [\"1\", \"O'Brien\", \"1\", \"1.5\"], [\"2\", \"\", \"0\", \"\"], "
            "[\"3\", \"a,b \\\"q\\\" \\\\ \\u00e9\\nline\", \"\", \"-2.0\"]]\n");

  // The columns come out in the order asked for, not the table's, and the unknown name is dropped
  // without an error.
  e.columns = std::vector<std::string>{"name", "id", "nope"};
  ASSERT_TRUE(db.perform_export(e).ok());
  // 18 is the length of the first two lines: 8 characters with the break for "name,id" and 10 for
  // "O'Brien,1".
  EXPECT_EQ(slurp(e.output_path).substr(0, 18), "name,id\nO'Brien,1\n");
  // Without this reset the Excel and SQL exports below would also be cut down to the chosen
  // columns.
  e.columns.reset();

  e.output_format = "excel";
  e.output_path = (dir / "out.xlsx").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  auto xlsx = run_command({"/usr/bin/python3", "-c",
                           "import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active;"
                           "print(ws.title, [[c.value for c in r] for r in ws.iter_rows()])",
                           e.output_path});
  // Numbers come back as Python numbers, so they were written as number cells and not as text; a
  // NULL is an empty cell.
  EXPECT_EQ(xlsx.output,
            "Sheet1 [['id', 'name', 'flag', 'score'], [1, \"O'Brien\", 1, 1.5], [2, None, 0, None], "
            "[3, 'a,b \"q\" \\\\ é\\nline', None, -2]]\n");

  // The SQL file re-creates the rows in an empty table of the same kind.
  e.output_format = "sql";
  e.output_path = (dir / "out.sql").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  // The backtick in the table name is doubled inside its backtick quotes, as the quote in O'Brien
  // is inside the text literal.
  EXPECT_EQ(slurp(e.output_path).substr(0, 80),
            "INSERT INTO `we``ird t` (`id`, `name`, `flag`, `score`) VALUES (1, 'O''Brien', 1");
  // WHERE 0 copies the columns without rows. The renames put this empty table under the name the
  // file's INSERTs use and keep the original rows in `old` for the comparison.
  sql("CREATE TABLE copy AS SELECT * FROM \"we`ird t\" WHERE 0; ALTER TABLE \"we`ird t\" RENAME TO old;"
      "ALTER TABLE copy RENAME TO \"we`ird t\";");
  sql(".read " + e.output_path);
  // EXCEPT gives the rows of `old` that did not come back and treats NULLs as equal. It would not
  // notice rows too many, which is what the count after it is for.
  EXPECT_EQ(sql("SELECT count(*) FROM (SELECT * FROM old EXCEPT SELECT * FROM \"we`ird t\");"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM \"we`ird t\";"), "3\n");

  e.output_format = "pdf";
  e.output_path = (dir / "out.pdf").string();
  // An unknown format is refused before the output file is made.
  EXPECT_EQ(db.perform_export(e).error(), "Unsupported export format: pdf");
  EXPECT_FALSE(std::filesystem::exists(e.output_path));
}

// A text whose bytes are not UTF-8 shows as its decode error, as a real text
// of those words does; the SQL file gives back its bytes, and CSV and XLSX,
// which cannot hold them, leave its cell empty and name it.
// A table's SQL file writes each value as its own storage class, whatever
// its column's type: texts that read like a blob's literal, an infinity or a
// number, reals at their limits, blobs and texts holding NUL or CR, a text
// that is not UTF-8.
TEST_F(SqliteTransfer, EveryStorageClassInAnyColumnComesBackFromTheSqlFile) {
  // These are SQL expressions, put into the INSERTs as they stand. 9e999 lies beyond the range of
  // a double, so SQLite reads it as infinity; the CASTs make texts from bytes that could not be
  // typed inside a literal.
  const char* values[] = {
      "'X''41'''", "'Infinity'", "'-Infinity'", "'T'", "''", "'12'", "'1e5'", "'NULL'", "'tab' || char(9) || 'x'",
      "CAST(X'0d0a41' AS TEXT)", "CAST(X'41004200' AS TEXT)", "CAST(X'ff41' AS TEXT)", "9e999", "-9e999",
      "-0.0", "0.1 + 0.2", "1.7976931348623157e308", "4.9406564584124654e-324", "1e300", "100.0",
      "-9223372036854775808", "9223372036854775807", "0", "1", "X''", "X'00ff'", "NULL"};
  std::string inserts = "CREATE TABLE kinds (k INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, f BOOLEAN, n);";
  for (size_t k = 0; k < std::size(values); ++k) {
    // The same value goes into six columns of different types, and SQLite may convert it on the
    // way: '12' becomes the integer 12 in `i` but stays text in `t`. The test therefore compares
    // with what was stored, not with the list above.
    inserts += fmt::format("INSERT INTO kinds VALUES ({0}, {1}, {1}, {1}, {1}, {1}, {1});", k, values[k]);
  }
  sql(inserts);
  std::string shown = "SELECT k";
  for (const char* c : {"i", "r", "t", "b", "f", "n"}) {
    // hex() shows bytes that plain output would cut at a NUL or garble. Reals are printed with 17
    // significant digits, enough to tell a double from its neighbours; the "!" lifts SQLite's
    // usual limit of 16. typeof in front catches a value that came back in another class.
    shown += fmt::format(", typeof({0}) || ':' || CASE typeof({0}) WHEN 'real' THEN printf('%!.17g', {0})"
                         " ELSE hex({0}) END", c);
  }
  shown += " FROM kinds ORDER BY k;";
  const std::string stored = sql(shown);

  ExportConfig e;
  e.connection_id = "s";
  e.source_type = "table";
  e.source_name = "kinds";
  e.output_format = "sql";
  e.output_path = (dir / "kinds.sql").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  // Deletes the rows but keeps the table, because the export holds INSERTs and their columns must
  // meet the same types again.
  sql("DELETE FROM kinds;");
  sql(".read " + e.output_path);
  EXPECT_EQ(sql(shown), stored);
}

TEST_F(SqliteTransfer, ATextThatIsNotUtf8IsKeptBySqlAndNamedByCsvAndXlsx) {
  // The form in which a text that is not UTF-8 is shown. Row 2 holds these very words as a real
  // text, so code that recognised a bad value by its wording would wrongly report that row.
  const std::string shown = "[Decode Error: the TEXT value is not valid UTF-8]";
  sql("CREATE TABLE t (id INTEGER, name TEXT, note);"
      "INSERT INTO t VALUES (1, CAST(X'ff41' AS TEXT), 'after'), (2, '" + shown + "', CAST(X'c328' AS TEXT)),"
      "(3, 'plain', NULL);");
  // typeof and hex compare the stored bytes, which could not be read reliably from printed text
  // that is not UTF-8.
  const std::string dump_sql = "SELECT id, typeof(name), hex(name), typeof(note), hex(note) FROM t ORDER BY id;";
  const std::string stored = sql(dump_sql);

  // The grid's forms are unchanged: the decode error, like the real text.
  auto read = db.execute_query("s", "SELECT * FROM t ORDER BY id", "t", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  // Doubled braces are fmt's escape for a literal brace, and {0} is the decode error text. In rows
  // 1 and 2 `name` looks the same, although one is a bad value and the other a real text.
  const Json rows = Json::parse(fmt::format(R"([{{"id":1,"name":"{0}","note":"after"}},)"
                                            R"({{"id":2,"name":"{0}","note":"{0}"}},)"
                                            R"({{"id":3,"name":"plain","note":null}}])",
                                            shown));
  EXPECT_EQ(Json::parse(to_json_compact(*read))["rows"], rows);
  EXPECT_EQ(Json::parse(to_json_pretty(*read))["rows"], rows);
  EXPECT_EQ(read->rows.row_json(0, read->columns), rows[0]);
  EXPECT_EQ(read->rows.cell(0, 1), Cell(shown));

  ExportConfig table;
  table.connection_id = "s";
  table.source_type = "table";
  table.source_name = "t";
  // The copy keeps `source_name`, so the SQL file of the query also inserts into `t`. Without a
  // name it would insert into `exported_table` and could not be read back here.
  ExportConfig query = table;
  query.source_type = "query";
  query.query = "SELECT * FROM t ORDER BY id";

  for (const ExportConfig* source : {&table, &query}) {
    SCOPED_TRACE(source->source_type);
    ExportConfig e = *source;
    e.output_format = "sql";
    e.output_path = (dir / (e.source_type + ".sql")).string();
    std::vector<std::string> unwritten;
    ASSERT_TRUE(db.perform_export(e, &unwritten).ok());
    // SQL can hold the bytes, so nothing is reported as left out.
    EXPECT_TRUE(unwritten.empty());
    // Reading the file back also restores the table for the CSV and XLSX exports below and for the
    // second source.
    sql("DELETE FROM t;");
    sql(".read " + e.output_path);
    EXPECT_EQ(sql(dump_sql), stored);

    // {} stands for the kind of file and is filled in per format. Row 2 is named for `note` alone:
    // its `name` is a real text.
    const std::vector<std::string> told = {"row 1, column `name`: the text is not valid UTF-8, which {} cannot hold",
                                           "row 2, column `note`: the text is not valid UTF-8, which {} cannot hold"};
    struct FileCase {
      std::string format, extension, file, reader;
      Json read_back;
    };
    // In the file a value left out looks like the NULL of row 3: "" in CSV, null from openpyxl.
    // The list of unwritten cells is what tells them apart.
    const std::vector<FileCase> files = {
        {"csv", "csv", "a CSV file",
         "import csv,sys,json; print(json.dumps(list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))))",
         Json::parse(fmt::format(R"([["id","name","note"],["1","","after"],["2","{}",""],["3","plain",""]])", shown))},
        {"excel", "xlsx", "a sheet's cell",
         "import openpyxl,sys,json; ws=openpyxl.load_workbook(sys.argv[1]).active;"
         "print(json.dumps([[c.value for c in r] for r in ws.iter_rows()]))",
         Json::parse(fmt::format(R"([["id","name","note"],[1,null,"after"],[2,"{}",null],[3,"plain",null]])",
                                 shown))},
    };
    for (const auto& f : files) {
      SCOPED_TRACE(f.format);
      e.output_format = f.format;
      e.output_path = (dir / (e.source_type + "." + f.extension)).string();
      // The same vector serves each export, so it is emptied here to keep the entries of the
      // previous format out of the count.
      unwritten.clear();
      ASSERT_TRUE(db.perform_export(e, &unwritten).ok());
      EXPECT_EQ(unwritten.size(), told.size());
      // The loop stops at the shorter list, so a wrong count fails above without an access past
      // the end. fmt::runtime is needed because the pattern is not a compile-time constant.
      for (size_t i = 0; i < told.size() && i < unwritten.size(); ++i) EXPECT_EQ(unwritten[i], fmt::format(fmt::runtime(told[i]), f.file));
      auto back = run_command({"/usr/bin/python3", "-c", f.reader, e.output_path});
      ASSERT_EQ(back.exit_code, 0) << back.output;
      EXPECT_EQ(Json::parse(back.output), f.read_back);

      // Without a list to tell it in, the export fails and writes no file.
      e.output_path = (dir / ("untold." + f.extension)).string();
      // The error names the first such cell, row 1.
      EXPECT_EQ(db.perform_export(e).error(), "Cannot export " + fmt::format(fmt::runtime(told[0]), f.file));
      EXPECT_FALSE(std::filesystem::exists(e.output_path));
    }
  }
}

TEST_F(SqliteTransfer, ExportSourcesAndTheirErrors) {
  sql("CREATE TABLE \"a*b\" (x); INSERT INTO \"a*b\" VALUES (1); CREATE TABLE c (y);");
  ExportConfig e;
  e.connection_id = "s";
  e.output_path = (dir / "multi.xlsx").string();
  e.source_type = "multi";
  // The multi-table export writes a workbook whatever this format says: openpyxl opens the result
  // below.
  e.output_format = "csv";
  EXPECT_EQ(db.perform_export(e).error(), "No tables specified for multi-table export");
  e.source_tables = std::vector<std::string>{"a*b", "c"};
  ASSERT_TRUE(db.perform_export(e).ok());
  auto sheets = run_command({"/usr/bin/python3", "-c",
                             "import openpyxl,sys; print(openpyxl.load_workbook(sys.argv[1]).sheetnames)", e.output_path});
  // "*" is not allowed in a sheet name and is replaced by "_".
  EXPECT_EQ(sheets.output, "['a_b', 'c']\n");

  // Two names equal in their first 31 characters collide; the old file stays.
  const std::string long_a(31, 'n');
  sql("CREATE TABLE " + long_a + "1 (x); CREATE TABLE " + long_a + "2 (x);");
  e.source_tables = std::vector<std::string>{long_a + "1", long_a + "2"};
  auto collided = db.perform_export(e);
  ASSERT_FALSE(collided.ok());
  EXPECT_EQ(collided.error(), "Worksheet name is already in use.");
  // The workbook of the successful export still opens with its two sheets, so the failed one did
  // not write over it.
  EXPECT_EQ(run_command({"/usr/bin/python3", "-c",
                         "import openpyxl,sys; print(openpyxl.load_workbook(sys.argv[1]).sheetnames)", e.output_path})
                .output,
            "['a_b', 'c']\n");
  // The two entries are data.db and multi.xlsx.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no temporary file left

  e.source_type = "table";
  e.output_format = "sql";
  e.source_name.reset();
  EXPECT_EQ(db.perform_export(e).error(), "Table name missing");
  e.source_type = "current";
  EXPECT_EQ(db.perform_export(e).error(), "No current result set found to export");
  // The source is still "current", which gave another error on the open connection: the connection
  // is checked first.
  e.connection_id = "closed";
  EXPECT_EQ(db.perform_export(e).error(), "Not connected");
  e.connection_id = "s";
  e.source_type = "query";
  EXPECT_EQ(db.perform_export(e).error(), "Query missing");
  e.query = "SELECT 1 AS one, 'x' AS two";
  e.output_path = (dir / "q.sql").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  // A query without a source name has no table to insert into, so the file uses `exported_table`.
  EXPECT_EQ(slurp(e.output_path), "INSERT INTO `exported_table` (`one`, `two`) VALUES (1, 'x');\n");
  e.query = "SELECT * FROM missing_table";
  // The database's own message reaches the caller; the search leaves room for text around it.
  EXPECT_NE(db.perform_export(e).error().find("no such table"), std::string::npos);
}

// Rows go in by batches; a batch the database drops as a whole (a deferred
// foreign key refusing the COMMIT, a conflict clause that rolls the
// transaction back) has each of its rows tried again alone, so only the bad
// row is refused and the others stay.
TEST_F(SqliteTransfer, ARowThatSinksItsBatchIsRefusedAlone) {
  struct Case {
    const char* name;
    const char* schema;
    int good_p_base;  // row i carries p = base + i % 2 (deferred) or base + i (rollback); row 7 carries 99
    // True where `p` must be unique. Otherwise two values alternate, and both exist as parents.
    bool distinct;
  };
  // In the first case row i gets 1 or 2, both in `parent`, and the bad 99 is not noticed until
  // COMMIT. In the second the rows get 101 to 110 while 99 is taken by the row with id 0, so row
  // 7's own insert conflicts and undoes the open transaction with the rows before it.
  const Case cases[] = {
      {"deferred",
       "CREATE TABLE parent (id INTEGER PRIMARY KEY); INSERT INTO parent VALUES (1), (2);"
       "CREATE TABLE t (id INTEGER, p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);",
       1, false},
      {"rollback", "CREATE TABLE t (id INTEGER, p INTEGER UNIQUE ON CONFLICT ROLLBACK); INSERT INTO t VALUES (0, 99);",
       100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `t` goes first because it may refer to `parent`.
    sql(std::string("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS parent;") + c.schema);
    std::string file = "id,p\n";
    for (int i = 1; i <= 10; ++i) {
      const int p = i == 7 ? 99 : c.good_p_base + (c.distinct ? i : i % 2);
      file += std::to_string(i) + "," + std::to_string(p) + "\n";
    }
    spit(dir / "t.csv", file);
    ASSERT_TRUE(import(csv_config("t.csv", "t", {{"id", "id"}, {"p", "p"}})).ok());
    EXPECT_EQ(reports.back().successes, 9u);
    EXPECT_EQ(reports.back().errors, 1u);
    const auto& log = reports.back().log;
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Row 7 Error: ", 0) == 0; }),
              log.end());
    // The condition leaves out the row with id 0 that the second schema puts in; the list then
    // shows every id but 7, in particular those that shared its batch.
    EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM t WHERE id > 0 ORDER BY id);"), "1,2,3,4,5,6,8,9,10\n");
  }
}

// A number cell into a text column is the text the preview shows, in the
// single-sheet and the multi-sheet import alike; into a number column it
// stays a number.
TEST_F(SqliteTransfer, NumbersIntoTextColumnsAreTheTextThePreviewShows) {
  // Each entry is a workbook's path and the texts expected for its six number cells, in row order.
  for (const auto& [book, shown] : kavrin::testing::write_number_books(dir.path())) {
    SCOPED_TRACE(book);
    sql("DROP TABLE IF EXISTS nums; DROP TABLE IF EXISTS fresh; DROP TABLE IF EXISTS made;"
        "CREATE TABLE nums (t TEXT, v VARCHAR(40), r REAL, x);");
    auto preview = file_preview(book, std::string("Numbers"), std::nullopt);
    ASSERT_TRUE(preview.ok()) << preview.error();
    std::vector<std::string> previewed;
    for (const auto& row : preview->rows) previewed.push_back(row[0]);
    // Ties the preview to the expected texts first; the imports below are then compared with those
    // same texts.
    ASSERT_EQ(previewed, shown);

    ImportConfig c = csv_config("", "nums", {{"t", "t"}, {"v", "v"}, {"r", "r"}, {"x", "x"}});
    c.file_path = book;
    c.sheet_name = "Numbers";
    ASSERT_TRUE(import(c).ok());
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 6, Errors: 0");
    std::string want;
    for (const auto& text : shown) {
      // For "42" the line is 42|text|42|text|real|1|integer. The 1 says that the number in `r`
      // equals the one read back from the text in `v`, and the last field shows that the untyped
      // column keeps a whole number as integer and the others as real.
      want += fmt::format("{0}|text|{0}|text|real|1|{1}\n", text, text == "42" ? "integer" : "real");
    }
    EXPECT_EQ(sql("SELECT t, typeof(t), v, typeof(v), typeof(r), r = CAST(v AS REAL), typeof(x) FROM nums ORDER BY rowid;"),
              want);

    // A new table's columns are TEXT.
    c.target_table = "fresh";
    c.column_mappings = {{"t", "t"}, {"r", "r"}};
    ASSERT_TRUE(import(c).ok());
    want.clear();
    for (const auto& text : shown) want += fmt::format("{0}|{0}|text\n", text);
    EXPECT_EQ(sql("SELECT t, r, typeof(r) FROM fresh ORDER BY rowid;"), want);

    MultiSheetImportConfig m;
    m.file_path = book;
    m.has_header = true;
    // One sheet goes into a table that has to be created, the other into `nums`, which already
    // holds six rows. Together they bring 6 + 2 = 8 rows.
    m.sheet_mappings = {{"Numbers", "made"}, {"More", "nums"}};
    ASSERT_TRUE(multi_import(m).ok());
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 8, Errors: 0");
    want.clear();
    for (const auto& text : shown) want += fmt::format("{0}|{0}|{0}|{0}\n", text);
    EXPECT_EQ(sql("SELECT t, v, r, x FROM made ORDER BY rowid;"), want);
    // Rows 1 to 6 came from the single-sheet import, so rowid > 6 picks the two of the sheet
    // "More".
    EXPECT_EQ(sql("SELECT t, typeof(t) FROM nums WHERE rowid > 6 ORDER BY rowid;"),
              "0.000001|text\n1000000000000000000000|text\n");

    // A flag is its word in a text column and its number in any other.
    sql("DROP TABLE IF EXISTS flags; CREATE TABLE flags (t TEXT, v VARCHAR(10), r REAL);");
    c.target_table = "flags";
    c.sheet_name = "Flags";
    c.column_mappings = {{"t", "t"}, {"v", "v"}, {"r", "r"}};
    ASSERT_TRUE(import(c).ok());
    // The same sheet goes into the same table a second time, now by the multi-sheet import, so its
    // true and false rows appear twice and have to be equal.
    m.sheet_mappings = {{"Flags", "flags"}};
    ASSERT_TRUE(multi_import(m).ok());
    EXPECT_EQ(sql("SELECT t, typeof(t), v, r FROM flags ORDER BY rowid;"),
              "true|text|true|1.0\nfalse|text|false|0.0\ntrue|text|true|1.0\nfalse|text|false|0.0\n");
  }
}

// A file exported from a table with generated columns goes back into an empty
// copy with every column mapped: the computed columns are left to the
// database, each said once, and every row goes in.
TEST_F(SqliteTransfer, GeneratedColumnsAreLeftToTheDatabase) {
  // One generated column of each kind: VIRTUAL is computed on reading, STORED on writing. SQLite
  // refuses an INSERT that names either.
  const std::string columns = " (a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL, d TEXT,"
                              " c TEXT GENERATED ALWAYS AS (a || d) STORED);";
  sql("CREATE TABLE src" + columns + "INSERT INTO src (a, d) VALUES (1, 'p'), (2, 'q');");
  const std::vector<std::string> said{"Column `b` is generated by the database and is not imported.",
                                      "Column `c` is generated by the database and is not imported."};
  ExportConfig e;
  e.connection_id = "s";
  e.source_type = "table";
  e.source_name = "src";
  for (const std::string format : {"csv", "excel"}) {
    SCOPED_TRACE(format);
    const std::string file = format == "csv" ? "src.csv" : "src.xlsx";
    e.output_format = format;
    e.output_path = (dir / file).string();
    ASSERT_TRUE(db.perform_export(e).ok());
    sql("DROP TABLE IF EXISTS copy; CREATE TABLE copy" + columns);
    // Both generated columns are mapped on purpose, as they are when an exported file is imported
    // with its full header.
    ASSERT_TRUE(import(csv_config(file, "copy", {{"a", "a"}, {"b", "b"}, {"d", "d"}, {"c", "c"}})).ok());
    EXPECT_EQ(kavrin::testing::log_lines_with(reports.back(), "is generated"), said);
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 0");
    // `b` and `c` are right although nothing was imported into them: for a = 2 and d = 'q' the
    // copy computes 4 and 2q.
    EXPECT_EQ(sql("SELECT a, b, d, c FROM copy ORDER BY a;"), "1|2|p|1p\n2|4|q|2q\n");
  }
  // `copy` and src.xlsx are left from the last pass of the loop. "Sheet1" below is the name the
  // export gives its sheet.
  sql("DELETE FROM copy;");
  MultiSheetImportConfig m;
  m.file_path = (dir / "src.xlsx").string();
  m.has_header = true;
  m.sheet_mappings = {{"Sheet1", "copy"}};
  ASSERT_TRUE(multi_import(m).ok());
  EXPECT_EQ(kavrin::testing::log_lines_with(reports.back(), "is generated"), said);
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 0");
  EXPECT_EQ(sql("SELECT a, b, d, c FROM copy ORDER BY a;"), "1|2|p|1p\n2|4|q|2q\n");

  // The SQL file names only the columns an INSERT may write, so sqlite3 runs it whole.
  e.output_format = "sql";
  e.output_path = (dir / "src.sql").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  sql("DROP TABLE src; CREATE TABLE src" + columns);
  // -bail makes the client stop at the first failing statement, so one INSERT that named a
  // generated column would show in the exit code.
  const auto ran = run_command({"sqlite3", "-batch", "-bail", path, ".read '" + e.output_path + "'"});
  EXPECT_EQ(ran.exit_code, 0) << ran.output;
  EXPECT_EQ(sql("SELECT a, b, d, c FROM src ORDER BY a;"), "1|2|p|1p\n2|4|q|2q\n");
}

// A file cut after its rows were counted ends the import with the error; the
// last report counts the rows the table kept and says that they stay.
TEST_F(SqliteTransfer, AFileCutDuringTheImportEndsWithTheRowsTheTableKept) {
  sql("CREATE TABLE cut (id INTEGER, note TEXT);");
  // Past the first committed batch, with one open.
  constexpr uint64_t kRows = 60000;
  std::string body = "id,note\n";
  std::vector<size_t> line_ends;
  for (uint64_t i = 1; i <= kRows; ++i) {
    body += fmt::format("{},row {}\n", i, i);
    // The size after row i, so index i - 1 holds the offset at which row i ends.
    line_ends.push_back(body.size());
  }
  struct Case {
    const char* name;
    size_t keep;
    const char* error;
  };
  // Index 39999 is the end of row 40000. Cut there, the file is well formed but short. Three bytes
  // more leave "400" of row 40001, a record with one field, and with the header counted it is
  // record 40002.
  const Case cases[] = {
      {"at a line's end", line_ends[39999], "The file changed during the import: only 40000 of its 60000 rows could be read"},
      {"inside a line", line_ends[39999] + 3, "CSV error in record 40002: found 1 fields, expected 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM cut;");
    spit(dir / "cut.csv", body);
    auto done = import(csv_config("cut.csv", "cut", {{"id", "id"}, {"note", "note"}}), {},
                       [&](const kavrin::testing::TransferReport& r) {
                         // "Starting..." comes when the rows are counted and before the first is
                         // inserted. The callback runs inside the import, so the cut falls at the
                         // same point in each run.
                         if (r.message == "Starting...") std::filesystem::resize_file(dir / "cut.csv", c.keep);
                       });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
    const auto& last = reports.back();
    EXPECT_EQ(last.message, std::string("Error: ") + c.error);
    ASSERT_GE(last.log.size(), 2u);
    EXPECT_EQ(last.log.back(), std::string("Fatal Error: ") + c.error);
    EXPECT_EQ(last.total, kRows);
    EXPECT_EQ(last.errors, 0u);
    // Rows that were read but belonged to the batch still open are not counted, so `current` falls
    // back to what was committed.
    EXPECT_EQ(last.current, last.successes);
    EXPECT_GT(last.successes, 0u);
    EXPECT_EQ(last.log[last.log.size() - 2],
              fmt::format("{} rows were imported before the import ended and stay in the table.", last.successes));
    // The exact number depends on the batch size and is left open. Count and highest id both equal
    // to it mean that the table holds the rows 1 to `successes` without a gap.
    EXPECT_EQ(sql("SELECT count(*), max(id) FROM cut;"), fmt::format("{}|{}\n", last.successes, last.successes));
  }

  // A workbook cut while its second sheet waits (larger than what a read
  // buffers): the first sheet's rows stay and are counted.
  const std::string book = workbook("two.xlsx",
                                    "ws.title='One'; ws.append(['a']); [ws.append([i]) for i in range(3)];"
                                    "two=wb.create_sheet('Two'); two.append(['a']);"
                                    "[two.append([f'row {i}']) for i in range(30000)]");
  MultiSheetImportConfig m;
  m.file_path = book;
  m.has_header = true;
  m.sheet_mappings = {{"One", "one"}, {"Two", "two"}};
  auto done = multi_import(m, [&](const kavrin::testing::TransferReport& r) {
    // Reached when the first sheet is done, so its three rows are already in their table.
    if (r.message == "Table: two") std::filesystem::resize_file(book, 200);
  });
  ASSERT_FALSE(done.ok());
  const auto& last = reports.back();
  EXPECT_EQ(last.message, "Error: " + done.error());
  EXPECT_EQ(last.log.back(), "Fatal Error: " + done.error());
  EXPECT_EQ(last.log[last.log.size() - 2], "3 rows were imported before the import ended and stay in the table.");
  EXPECT_EQ(last.current, 3u);
  EXPECT_EQ(last.successes, 3u);
  // The total remains that of the whole book as counted at the start: 3 + 30000.
  EXPECT_EQ(last.total, 30003u);
  EXPECT_EQ(sql("SELECT count(*) FROM one;"), "3\n");
}

// A file as wide as a sheet goes, with a few cells far apart: the import
// carries the mapped columns only, every row of the rectangle a row, the
// empty ones "" in each mapped column. Two keys for one column fill both.
TEST_F(SqliteTransfer, AWideSparseFileImportsItsMappedColumnsOnly) {
  constexpr int kRows = 100;
  // Three cells make up the whole sheet. XFD is the last column a sheet can have, the 16,384th, so
  // its position counted from 0 is 16383. Rows 2 to 99 are not in the XML at all and must still
  // arrive as rows.
  const std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>first</t></is></c>"
                           "<c r=\"XFD1\" t=\"inlineStr\"><is><t>far</t></is></c></row>" +
                           fmt::format("<row r=\"{0}\"><c r=\"XFD{0}\" t=\"inlineStr\"><is><t>end</t></is></c></row>", kRows);
  spit(dir / "wide.xlsx", kavrin::testing::xlsx_bytes("<worksheet><sheetData>" + rows + "</sheetData></worksheet>"));
  std::string csv;
  // 16383 commas separate 16384 empty fields, the same width as the sheet.
  const std::string empty_fields(16383, ',');
  for (int r = 1; r <= kRows; ++r) {
    csv += r == 1 ? "first" + empty_fields + "far\n" : r == kRows ? empty_fields + "end\n" : empty_fields + "\n";
  }
  spit(dir / "wide.csv", csv);
  for (const std::string file : {"wide.xlsx", "wide.csv"}) {
    SCOPED_TRACE(file);
    const std::string table = file == "wide.xlsx" ? "wx" : "wc";
    // "0" and "+0" are different keys for the same position, so both targets receive the first
    // column.
    auto c = csv_config(file, table, {{"0", "a"}, {"+0", "a_again"}, {"16383", "z"}});
    c.has_header = false;
    auto done = import(c);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(reports.back().total, uint64_t{kRows});
    // A comparison is 1 or 0 in SQLite, so the sums count empty texts: 99 rows without "first",
    // and 98 without "far" or "end". A NULL in place of '' would be left out of the sum.
    EXPECT_EQ(sql(fmt::format("SELECT count(*), sum(a = ''), sum(z = '') FROM {};", table)),
              fmt::format("{}|{}|{}\n", kRows, kRows - 1, kRows - 2));
    EXPECT_EQ(sql(fmt::format("SELECT a, a_again, z FROM {} WHERE rowid IN (1, {}) ORDER BY rowid;", table, kRows)),
              "first|first|far\n||end\n");
  }
}
