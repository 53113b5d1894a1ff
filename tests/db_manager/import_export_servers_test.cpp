// Imports into and exports from the real MariaDB and PostgreSQL servers, read
// back with mariadb and psql, Python's csv module and openpyxl; the SQL export
// is run again through the server's own client.
#include "source_dir.hpp"
#include "support/transfer_report.hpp"
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "support/db_cli.hpp"
#include "support/number_books.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using kavrin::testing::run_command;
using kavrin::testing::spit;

namespace {

enum class Server { MariaDB, PostgreSQL };

class ServerTransfer : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    ConnectionConfig c;
    c.id = "srv";
    c.name = "server";
    if (mariadb()) {
      KAVRIN_MYSQL_COORDINATES_OR_SKIP(m);
      my_ = m;
      database_ = fmt::format("kvtransfer{}_{}", ::getpid(), counter++);
      kavrin::testing::mariadb_cli(m.host, m.port, m.user, m.password, "CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4");
      c = ConnectionConfig{"srv", "server", DbType::MySQL, m.host, m.port, m.user, m.password, database_};
    } else {
      KAVRIN_PG_SERVER_OR_SKIP(s);
      pg_ = std::make_unique<kavrin::testing::PgScratchDatabase>(s);
      database_ = pg_->name();
      c = ConnectionConfig{"srv", "server", DbType::PostgreSQL, s.host, s.port, s.user, s.password, database_};
    }
    auto connected = db.connect(c);
    ASSERT_TRUE(connected.ok()) << connected.error();
  }

  void TearDown() override {
    db.disconnect("srv");
    if (mariadb() && !database_.empty()) {
      kavrin::testing::mariadb_cli(my_.host, my_.port, my_.user, my_.password, "DROP DATABASE " + database_);
    }
    pg_.reset();
  }

  bool mariadb() const { return GetParam() == Server::MariaDB; }

  // Statements through the server's own client; tab-separated rows.
  std::string cli(const std::string& sql) {
    if (mariadb()) {
      return kavrin::testing::mariadb_cli(my_.host, my_.port, my_.user, my_.password,
                                          "USE " + database_ + "; " + sql);
    }
    const auto& s = pg_->server();
    return kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, database_, sql);
  }

  // A file of statements run by the client, as a user would.
  std::string run_file(const std::string& path) {
    return cli(mariadb() ? kavrin::testing::slurp(path) : "\\i " + path);
  }

  std::string q(const std::string& name) const {
    const char d = mariadb() ? '`' : '"';
    std::string out(1, d);
    for (char ch : name) {
      out.push_back(ch);
      if (ch == d) out.push_back(d);
    }
    return out + d;
  }

  // `watch` sees each report as it comes, on the importing thread.
  Status import(ImportConfig config, std::stop_token stop = {},
                const std::function<void(const kavrin::testing::TransferReport&)>& watch = {}) {
    reports.clear();
    config.connection_id = "srv";
    return db.perform_import(
        config,
        [&](uint64_t c, uint64_t t, uint64_t s, uint64_t e, const std::string& m, std::vector<std::string> log) {
          reports.push_back({c, t, s, e, m, std::move(log)});
          if (watch) watch(reports.back());
        },
        stop);
  }

  ImportConfig csv(const std::string& file, const std::string& contents, const std::string& table,
                   const std::vector<std::string>& columns) {
    spit(dir / file, contents);
    ImportConfig c;
    c.file_path = (dir / file).string();
    c.target_table = table;
    for (const auto& column : columns) c.column_mappings[column] = column;
    c.has_header = true;
    return c;
  }

  // A workbook's first sheet, its header naming the columns.
  static ImportConfig sheet(const std::string& book, const std::string& table, const std::vector<std::string>& columns) {
    ImportConfig c;
    c.file_path = book;
    c.target_table = table;
    c.has_header = true;
    for (const auto& column : columns) c.column_mappings[column] = column;
    return c;
  }

  // current, successes and errors of each "Importing..." report.
  std::vector<std::array<uint64_t, 3>> importing() const {
    std::vector<std::array<uint64_t, 3>> out;
    for (const auto& r : reports) {
      if (r.message == "Importing...") out.push_back({r.current, r.successes, r.errors});
    }
    return out;
  }

  std::vector<std::string> row_errors() const {
    std::vector<std::string> out;
    for (const auto& line : reports.back().log) {
      if (line.rfind("Row ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  kavrin::test::ServerCoordinates my_;
  std::unique_ptr<kavrin::testing::PgScratchDatabase> pg_;
  std::string database_;
  kavrin::testing::TempDir dir;
  DbManager db;
  std::vector<kavrin::testing::TransferReport> reports;
};

std::string python(const std::string& program, const std::string& path) {
  auto out = run_command({"/usr/bin/python3", "-c", program, path});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  return out.output;
}

// The cell values of the first sheet, row by row, as openpyxl reads them.
std::string xlsx_rows(const std::string& path) {
  return python("import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active;"
                "print([[c.value for c in r] for r in ws.iter_rows()])",
                path);
}

}  // namespace

TEST_P(ServerTransfer, TypedColumnsTakeTheirValuesAndEachBadRowIsRefusedAlone) {
  cli("CREATE TABLE typed (id INT PRIMARY KEY, born DATE, amount DECIMAL(10,2), note VARCHAR(20))");
  auto config = csv("typed.csv",
                    "id,born,amount,note\n"
                    "1,2024-02-29,12.50,Zoë\n"
                    "2,1999-12-31,-3,\"a,\"\"b\"\" é\"\n"
                    "x,2024-01-01,1,bad id\n"
                    "4,2024-02-30,1,bad date\n"
                    "1,2024-01-01,1,same key\n"
                    "6,2000-01-01,7,\n",
                    "typed", {"id", "born", "amount", "note"});
  ASSERT_TRUE(import(config).ok());
  EXPECT_EQ(importing(), (std::vector<std::array<uint64_t, 3>>{{1, 1, 0}, {6, 3, 3}}));
  const auto errors = row_errors();
  ASSERT_EQ(errors.size(), 3u);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].rfind(fmt::format("Row {} Error: ", i + 3), 0), 0u) << errors[i];
    EXPECT_GT(errors[i].size(), 16u) << "the server's text is missing";
  }
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 3, Errors: 3");
  // The empty field is the empty text, never NULL.
  EXPECT_EQ(cli("SELECT id, born, amount, note, note IS NULL FROM typed ORDER BY id"),
            mariadb() ? "1\t2024-02-29\t12.50\tZoë\t0\n2\t1999-12-31\t-3.00\ta,\"b\" é\t0\n6\t2000-01-01\t7.00\t\t0\n"
                      : "1\t2024-02-29\t12.50\tZoë\tf\n2\t1999-12-31\t-3.00\ta,\"b\" é\tf\n6\t2000-01-01\t7.00\t\tf\n");
}

TEST_P(ServerTransfer, RefusedRowsAcrossBatchesAreCountedWhenTheyAreFinal) {
  cli("CREATE TABLE u (k INT PRIMARY KEY)");
  cli("INSERT INTO u VALUES (-1)");
  // Rows 1, 42, 43 and 250 take the key that is already there.
  std::string rows = "k\n";
  for (int i = 1; i <= 250; ++i) rows += (i == 1 || i == 42 || i == 43 || i == 250 ? "-1" : std::to_string(i)) + "\n";
  ASSERT_TRUE(import(csv("u.csv", rows, "u", {"k"})).ok());
  EXPECT_EQ(importing(), (std::vector<std::array<uint64_t, 3>>{{1, 0, 1}, {101, 98, 3}, {201, 198, 3}, {250, 246, 4}}));
  const auto errors = row_errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[1].rfind("Row 42 Error: ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[3].rfind("Row 250 Error: ", 0), 0u) << errors[3];
  EXPECT_EQ(cli("SELECT count(*), sum(k) FROM u"), fmt::format("247\t{}\n", 250 * 251 / 2 - 1 - 42 - 43 - 250 - 1));

  // 1,500 refused rows: the log keeps its last 1,000 lines, nothing is written.
  std::string refused = "k\n";
  for (int i = 1; i <= 1500; ++i) refused += "-1\n";
  ASSERT_TRUE(import(csv("refused.csv", refused, "u", {"k"})).ok());
  const auto& log = reports.back().log;
  ASSERT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front().rfind("Row 502 Error: ", 0), 0u) << log.front();
  EXPECT_EQ(log.back(), "Import finished. Success: 0, Errors: 1500");
  EXPECT_EQ(cli("SELECT count(*) FROM u"), "247\n");
}

// Thousands of rows go in by the server's bulk path; the three it refuses,
// the first, one in the middle and the last, are found and named alone.
TEST_P(ServerTransfer, ThreeRefusedRowsOfTwentyThousandAreNamedAndEveryOtherRowGoesIn) {
  cli("CREATE TABLE many (k INT PRIMARY KEY, v INT NOT NULL CHECK (v >= 0), note VARCHAR(40))");
  std::string rows = "k,v,note\n";
  for (int i = 1; i <= 20000; ++i) {
    const bool bad = i == 1 || i == 9999 || i == 20000;
    rows += fmt::format("{},{},\"row {}, \"\"q\"\" \\ x\ty\"\n", i, bad ? -1 : i % 7, i);
  }
  ASSERT_TRUE(import(csv("many.csv", rows, "many", {"k", "v", "note"})).ok());
  const auto errors = row_errors();
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Row 1 Error: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Row 9999 Error: ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind("Row 20000 Error: ", 0), 0u) << errors[2];
  for (const auto& e : errors) EXPECT_NE(e.find("many"), std::string::npos) << "the server's text names the check: " << e;
  const auto counts = importing();
  ASSERT_EQ(counts.size(), 201u);
  EXPECT_EQ(counts.front(), (std::array<uint64_t, 3>{1, 0, 1}));
  EXPECT_EQ(counts[100], (std::array<uint64_t, 3>{10001, 9999, 2}));
  EXPECT_EQ(counts.back(), (std::array<uint64_t, 3>{20000, 19997, 3}));
  EXPECT_EQ(reports.back().message, "Finished");
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 19997, Errors: 3");
  const long long sum = 20000LL * 20001 / 2 - 1 - 9999 - 20000;
  EXPECT_EQ(cli("SELECT count(*), sum(k), min(k), max(k) FROM many"), fmt::format("19997\t{}\t2\t19999\n", sum));
  // Quotes, commas, backslashes and tabs arrive as they were.
  EXPECT_EQ(cli(mariadb() ? "SELECT count(*) FROM many WHERE note = CONCAT('row ', k, ', \"q\" ', CHAR(92), ' x', CHAR(9), 'y')"
                          : "SELECT count(*) FROM many WHERE note = 'row ' || k || ', \"q\" ' || chr(92) || ' x' || chr(9) || 'y'"),
            "19997\n");
}

// A stop ends a large import at once; the open batch is rolled back,
// so the rows the last report counts are exactly the table's.
TEST_P(ServerTransfer, AStoppedImportEndsAtOnceAndItsCountsAreTheTables) {
  cli("CREATE TABLE stopped (k INT PRIMARY KEY, note VARCHAR(40))");
  constexpr int kRows = 1'000'000;
  std::string rows = "k,note\n";
  for (int i = 1; i <= kRows; ++i) rows += fmt::format("{},row {}\n", i, i);
  ImportConfig config = csv("stopped.csv", rows, "stopped", {"k", "note"});
  std::stop_source stop;
  std::promise<void> underway, ended;
  bool told = false;
  std::chrono::steady_clock::time_point asked;
  std::thread importer([&] {
    auto done = import(config, stop.get_token(), [&](const kavrin::testing::TransferReport& r) {
      // Past the first commit, with the next batch open.
      if (!told && r.successes > 25'000) {
        told = true;
        underway.set_value();
      }
    });
    EXPECT_TRUE(done.ok()) << done.error();
    if (!told) underway.set_value();
    ended.set_value();
  });
  ASSERT_EQ(underway.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  asked = std::chrono::steady_clock::now();
  stop.request_stop();
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - asked;
  importer.join();
  // Well under a second on a quiet machine; the bound leaves room for a
  // sanitized build on busy cores and still fails a stop that waits for the end.
  EXPECT_LT(took, std::chrono::seconds(5));
  const auto& last = reports.back();
  EXPECT_EQ(last.message, "Error: Import cancelled by user");
  EXPECT_EQ(last.log.back(), "Fatal Error: Import cancelled by user");
  EXPECT_EQ(last.errors, 0u);
  EXPECT_EQ(last.current, last.successes);
  EXPECT_LT(last.successes, static_cast<uint64_t>(kRows));
  EXPECT_EQ(cli("SELECT count(*), max(k) FROM stopped"), fmt::format("{}\t{}\n", last.successes, last.successes));
}

// An import waiting on a table another session has locked ends within a
// second of its stop; its statement is cancelled on the server, so nothing of
// it goes in once the lock is let go, and the table holds what the report says.
TEST_P(ServerTransfer, AStopEndsAnImportWaitingOnALockedTable) {
  cli("CREATE TABLE locked (k INT PRIMARY KEY, note VARCHAR(40)); INSERT INTO locked VALUES (0, 'before')");
  std::string rows = "k,note\n";
  for (int i = 1; i <= 50; ++i) rows += fmt::format("{},row {}\n", i, i);
  ImportConfig config = csv("locked.csv", rows, "locked", {"k", "note"});

  // The other session: holds the lock until the test ends its sleep.
  const std::string hold = mariadb() ? "LOCK TABLES locked WRITE; SELECT SLEEP(120); UNLOCK TABLES"
                                     : "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120); COMMIT";
  auto holder = std::async(std::launch::async, [&] {
    if (mariadb()) {
      return run_command({"mariadb", "--no-defaults", "--protocol=TCP", "-h", my_.host, "-P", std::to_string(my_.port),
                          "-u", my_.user, "-N", "-B", "-e", "USE " + database_ + "; " + hold},
                         {{"MYSQL_PWD", my_.password}});
    }
    const auto& s = pg_->server();
    return run_command({"psql", "-X", "-q", "-A", "-t", "-h", s.host, "-p", std::to_string(s.port), "-U", s.user, "-d",
                        database_, "-c", hold},
                       {{"PGPASSWORD", s.password}, {"PGAPPNAME", "kavrin_lock_holder"}});
  });
  // Each of the holder and the import is known by what it runs.
  const std::string holder_session =
      mariadb() ? "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(120)%'"
                : "SELECT pid FROM pg_stat_activity WHERE application_name = 'kavrin_lock_holder' AND query LIKE '%pg_sleep%'";
  const std::string waiting =
      mariadb() ? "SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = '" + database_ +
                      "' AND STATE LIKE 'Waiting for table%lock'"
                : "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  auto poll = [&](const std::string& query, auto&& until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string out = cli(query);
    while (!until(out) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = cli(query);
    }
    return out;
  };
  const std::string holder_id = poll(holder_session, [](const std::string& out) { return !out.empty(); });
  ASSERT_FALSE(holder_id.empty());
  auto let_go = [&] {
    cli(mariadb() ? "KILL QUERY " + holder_id : "SELECT pg_cancel_backend(" + holder_id + ")");
    holder.wait();
  };

  std::stop_source stop;
  auto imported = std::async(std::launch::async, [&] { return import(config, stop.get_token()); });
  const std::string blocked = poll(waiting, [](const std::string& out) { return out != "0\n"; });
  EXPECT_EQ(blocked, "1\n") << "the import never waited on the lock";
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  const bool ended = imported.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - asked;
  // The server no longer runs the import's statement.
  const std::string still_waiting = poll(waiting, [](const std::string& out) { return out == "0\n"; });
  let_go();
  ASSERT_TRUE(ended) << "the import went on waiting for the lock";
  // It ends within a second on a quiet machine; the bound leaves room for a busy one.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(still_waiting, "0\n");
  auto done = imported.get();
  ASSERT_TRUE(done.ok()) << done.error();
  const auto& last = reports.back();
  EXPECT_EQ(last.message, "Error: Import cancelled by user");
  EXPECT_EQ(last.successes, 0u);
  EXPECT_EQ(last.errors, 0u);
  EXPECT_EQ(cli("SELECT count(*), max(k) FROM locked"), "1\t0\n");

  // The connection the stop discarded leaves the next import whole.
  ASSERT_TRUE(import(config).ok());
  EXPECT_EQ(reports.back().successes, 50u);
  EXPECT_EQ(cli("SELECT count(*), max(k) FROM locked"), "51\t50\n");
}

// A byte-order mark is no part of the first header; an empty cell is NULL in
// a nullable column that is not a text column, and stays '' in a text column.
TEST_P(ServerTransfer, ByteOrderMarksAndEmptyCellsIntoTypedNullableColumns) {
  cli("CREATE TABLE sparse (id INT PRIMARY KEY, n INT NULL, d DECIMAL(10,2) NULL, day DATE NULL, note VARCHAR(10) NULL)");
  const std::string body = "id,n,d,day,note\n1,,,,\n2,5,3.25,2024-01-02,x\n";
  const std::string want = mariadb() ? "1\tNULL\tNULL\tNULL\t0\n2\t5\t3.25\t2024-01-02\t0\n"
                                     : "1\t\t\t\tf\n2\t5\t3.25\t2024-01-02\tf\n";
  const std::string query = "SELECT id, n, d, day, note IS NULL FROM sparse ORDER BY id";
  for (const std::string bom : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(bom.empty() ? "without a mark" : "with a mark");
    cli("DELETE FROM sparse");
    ASSERT_TRUE(import(csv("sparse.csv", bom + body, "sparse", {"id", "n", "d", "day", "note"})).ok());
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 0") << ::testing::PrintToString(reports.back().log);
    EXPECT_EQ(cli(query), want);
  }
  cli("DELETE FROM sparse");
  const std::string book = (dir / "sparse.xlsx").string();
  python("import openpyxl,sys,datetime; wb=openpyxl.Workbook(); ws=wb.active;"
         "ws.append(['id','n','d','day','note']); ws.append([1,None,None,None,None]);"
         "ws.append([2,5,3.25,datetime.date(2024,1,2),'x']); wb.save(sys.argv[1])",
         book);
  ASSERT_TRUE(import(sheet(book, "sparse", {"id", "n", "d", "day", "note"})).ok());
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 0") << ::testing::PrintToString(reports.back().log);
  EXPECT_EQ(cli(query), want);
}

// Each kind of cell reaches a typed column as its column's type reads it:
// flags into integers, integers into flags, hex into bytes, texts with the
// characters a bulk format escapes, and numbers, whole and not. An empty cell
// is NULL in a column of another type and the empty value in a text or byte one.
TEST_P(ServerTransfer, EveryKindOfCellReachesItsTypedColumnExactly) {
  cli(mariadb() ? "CREATE TABLE kinds (k INT, flag TINYINT(1), n INT, b BLOB, day DATE, t TEXT, r DOUBLE)"
                : "CREATE TABLE kinds (k INT, flag BOOLEAN, n INT, b BYTEA, day DATE, t TEXT, r DOUBLE PRECISION)");
  const std::string book = (dir / "kinds.xlsx").string();
  python("import openpyxl,sys,datetime; wb=openpyxl.Workbook(); ws=wb.active;"
         "ws.append(['k','flag','n','b','day','t','r']);"
         "ws.append([1, 1, True, '0x4142', datetime.date(2024,1,2), 'a\\tb\\nc\\\\d\\re \\\\N', 2.5]);"
         "ws.append([2, 0, False, 'plain', '2023-12-31', '', 1e300]);"
         "ws.append([3, None, 7, None, None, None, -0.125]);"
         "wb.save(sys.argv[1])",
         book);
  ASSERT_TRUE(import(sheet(book, "kinds", {"k", "flag", "n", "b", "day", "t", "r"})).ok());
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 3, Errors: 0") << ::testing::PrintToString(reports.back().log);
  if (mariadb()) {
    EXPECT_EQ(cli("SELECT k, flag, n, HEX(b), day, HEX(t), r FROM kinds ORDER BY k"),
              "1\t1\t1\t4142\t2024-01-02\t6109620A635C640D65205C4E\t2.5\n"
              "2\t0\t0\t706C61696E\t2023-12-31\t\t1e300\n"
              "3\tNULL\t7\t\tNULL\t\t-0.125\n");
  } else {
    EXPECT_EQ(cli("SELECT k, flag, n, encode(b, 'hex'), day, encode(convert_to(t, 'UTF8'), 'hex'), r FROM kinds ORDER BY k"),
              "1\tt\t1\t4142\t2024-01-02\t6109620a635c640d65205c4e\t2.5\n"
              "2\tf\t0\t706c61696e\t2023-12-31\t\t1e+300\n"
              "3\t\t7\t\t\t\t-0.125\n");
  }
}

// A DECIMAL column the import creates holds every value of the file; a value
// the server would round is refused for its row, never a clean success.
TEST_P(ServerTransfer, CreatedDecimalColumnsHoldTheFileAndRoundedValuesAreRefused) {
  ImportConfig c = csv("priced.csv", "k,amount\n1,3.1\n2,-12.345\n3,7\n4,123456789012.5\n", "priced", {"k", "amount"});
  c.column_types = {{"k", "INT"}, {"amount", "DECIMAL"}};
  ASSERT_TRUE(import(c).ok());
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 4, Errors: 0") << ::testing::PrintToString(reports.back().log);
  const std::string got = cli("SELECT k, amount FROM priced ORDER BY k");
  if (mariadb()) {
    EXPECT_EQ(got, "1\t3.100\n2\t-12.345\n3\t7.000\n4\t123456789012.500\n");
  } else {
    EXPECT_EQ(got, "1\t3.1\n2\t-12.345\n3\t7\n4\t123456789012.5\n");
  }
  if (!mariadb()) return;  // PostgreSQL rounds a numeric silently, as its type says
  cli("CREATE TABLE narrow (k INT, amount DECIMAL(10,1))");
  std::string rows = "k,amount\n";
  for (int i = 1; i <= 300; ++i) rows += fmt::format("{},{}\n", i, i == 7 || i == 200 ? "3.14" : "2.5");
  ASSERT_TRUE(import(csv("narrow.csv", rows, "narrow", {"k", "amount"})).ok());
  const auto errors = row_errors();
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Row 7 Error: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("Data truncated for column 'amount'"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1].rfind("Row 200 Error: ", 0), 0u) << errors[1];
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 298, Errors: 2");
  EXPECT_EQ(cli("SELECT count(*), min(amount), max(amount) FROM narrow"), "298\t2.5\t2.5\n");
}

TEST_P(ServerTransfer, MultiSheetImportCreatesTablesAndKeepsEmptyCellsNull) {
  MultiSheetImportConfig c;
  c.connection_id = "srv";
  c.file_path = std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/features.xlsx";
  c.has_header = true;
  c.sheet_mappings = {{"People", "people"}, {"Offset", "offset"}};
  reports.clear();
  ASSERT_TRUE(db.perform_multi_import(c, [&](uint64_t cur, uint64_t t, uint64_t s, uint64_t e, const std::string& m,
                                             std::vector<std::string> log) {
                  reports.push_back({cur, t, s, e, m, std::move(log)});
                }).ok());
  EXPECT_EQ(reports.back().message, "Finished");
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 6, Errors: 0") << ::testing::PrintToString(reports.back().log);
  EXPECT_EQ(cli("SELECT count(*), count(" + q("Note") + ") FROM people"), "4\t1\n");
  EXPECT_EQ(cli("SELECT " + q("Name") + ", " + q("Amount") + " FROM people WHERE " + q("Amount") + " = '42'"),
            "Zoë Ångström\t42\n");
  // The sheet's used range starts at C3: its first row names the columns.
  EXPECT_EQ(cli("SELECT a, b FROM " + q("offset") + " ORDER BY a"), mariadb() ? "1\t2\n3\tNULL\n" : "1\t2\n3\t\n");
}

// Date, date-time and time cells of workbooks made by LibreOffice and openpyxl,
// in both date systems, land in typed columns as the dates they show.
TEST_P(ServerTransfer, SpreadsheetDatesFillDateAndTimeColumns) {
  cli(mariadb() ? "CREATE TABLE dated (d DATE, dt DATETIME(3), t TIME, n DOUBLE); "
                  "CREATE TABLE stamped (d DATE, ts TIMESTAMP(3) NULL, t TIME, n DOUBLE)"
                : "CREATE TABLE dated (d date, dt timestamp(3), t time, n double precision); "
                  "CREATE TABLE stamped (d date, ts timestamptz, t time, n double precision)");
  const std::string rows =
      mariadb() ? "1999-12-31\t2024-02-29 00:00:00.000\t00:00:01\t0.5\n"
                  "2000-02-29\t1970-01-01 00:00:01.000\t23:59:59\t-3\n"
                  "2024-01-02\t2024-01-02 13:14:15.{}\t13:14:15\t45293\n"
                : "1999-12-31\t2024-02-29 00:00:00{}\t00:00:01\t0.5\n"
                  "2000-02-29\t1970-01-01 00:00:01{}\t23:59:59\t-3\n"
                  "2024-01-02\t2024-01-02 13:14:15{}\t13:14:15\t45293\n";
  auto expected = [&](bool zoned) {
    if (mariadb()) return fmt::format(fmt::runtime(rows), "250");
    const std::string zone = zoned ? "+00" : "";
    return fmt::format(fmt::runtime(rows), zone, zone, ".25" + zone);
  };
  for (const char* file : {"dates.xlsx", "dates_1904.xlsx", "openpyxl_dates_1904.xlsx", "dates.xls", "dates_1904.xls",
                           "dates.ods"}) {
    SCOPED_TRACE(file);
    const bool ods = std::string_view(file).ends_with(".ods");
    cli("DELETE FROM dated; DELETE FROM stamped");
    for (const char* table : {"dated", "stamped"}) {
      ImportConfig c;
      c.file_path = std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/" + file;
      c.target_table = table;
      c.has_header = true;
      c.column_mappings = {{"d", "d"}, {"dt", table == std::string("dated") ? "dt" : "ts"}, {"n", "n"}};
      // ODS stores a time of day as a duration, which only text columns take.
      if (!ods) c.column_mappings["t"] = "t";
      ASSERT_TRUE(import(c).ok());
      EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 3, Errors: 0")
          << ::testing::PrintToString(reports.back().log);
    }
    std::string want_dated = expected(false), want_stamped = expected(true);
    if (ods) {
      for (auto* want : {&want_dated, &want_stamped}) {
        for (auto t : {"00:00:01", "23:59:59", "13:14:15"}) {
          auto at = want->find(std::string("\t") + t + "\t");
          want->replace(at, 9, mariadb() ? "\tNULL" : "\t");
        }
      }
    }
    EXPECT_EQ(cli("SELECT d, dt, t, n FROM dated ORDER BY d"), want_dated);
    EXPECT_EQ(cli("SELECT d, ts, t, n FROM stamped ORDER BY d"), want_stamped);
  }
}

TEST_P(ServerTransfer, ExportsReadBackByTheirConsumersAndTheSqlFileRecreatesTheRows) {
  const std::string table = "o'k \"t\" x";
  const std::string backslash = mariadb() ? "\\\\" : "\\";
  cli("CREATE TABLE " + q(table) + " (id INT, " + q("the \"name\"") + " VARCHAR(100), amount DECIMAL(10,2), born DATE)");
  cli("INSERT INTO " + q(table) + " VALUES (1, 'O''Brien " + backslash + " back', 1.50, '2024-02-29'), " +
      "(2, NULL, NULL, NULL), (3, 'ünï \"q\", line\nbreak', -2, '1999-12-31')");
  ExportConfig e;
  e.connection_id = "srv";
  e.source_type = "table";
  e.source_name = table;

  e.output_format = "csv";
  e.output_path = (dir / "out.csv").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  EXPECT_EQ(python("import csv,sys,json; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=''))), "
                   "ensure_ascii=False))",
                   e.output_path),
            "[[\"id\", \"the \\\"name\\\"\", \"amount\", \"born\"], [\"1\", \"O'Brien \\\\ back\", \"1.50\", "
            "\"2024-02-29\"], [\"2\", \"\", \"\", \"\"], [\"3\", \"ünï \\\"q\\\", line\\nbreak\", \"-2.00\", "
            "\"1999-12-31\"]]\n");

  e.output_format = "excel";
  e.output_path = (dir / "out.xlsx").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  // A decimal the sheet can add up is a number cell, a date a date cell.
  EXPECT_EQ(xlsx_rows(e.output_path),
            "[['id', 'the \"name\"', 'amount', 'born'], [1, \"O'Brien \\\\ back\", 1.5, "
            "datetime.datetime(2024, 2, 29, 0, 0)], [2, None, None, None], [3, 'ünï \"q\", line\\nbreak', -2, "
            "datetime.datetime(1999, 12, 31, 0, 0)]]\n");

  // Run through the server's client into an empty table of the same kind.
  e.output_format = "sql";
  e.output_path = (dir / "out.sql").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  cli("ALTER TABLE " + q(table) + " RENAME TO old");
  cli(mariadb() ? "CREATE TABLE " + q(table) + " LIKE old" : "CREATE TABLE " + q(table) + " (LIKE old)");
  run_file(e.output_path);
  EXPECT_EQ(cli("SELECT count(*) FROM " + q(table)), "3\n");
  EXPECT_EQ(cli("SELECT count(*) FROM (SELECT * FROM old EXCEPT SELECT * FROM " + q(table) + ") d"), "0\n");
  EXPECT_EQ(cli("SELECT " + q("the \"name\"") + " FROM " + q(table) + " WHERE id = 1"),
            mariadb() ? "O'Brien \\\\ back\n" : "O'Brien \\ back\n");
}

// A large table reaches the file in several pieces: every row once, in the
// server's order; a table without rows still gives its header.
TEST_P(ServerTransfer, AnExportOfManyPiecesHoldsEveryRowOnceAndAnEmptyTableItsHeader) {
  cli("CREATE TABLE many (id INT PRIMARY KEY, name VARCHAR(20))");
  cli(mariadb() ? "INSERT INTO many SELECT seq, CONCAT('r', seq) FROM seq_1_to_20000"
                : "INSERT INTO many SELECT i, 'r' || i FROM generate_series(1, 20000) i");
  cli("CREATE TABLE nothing (a INT, b TEXT)");
  ExportConfig e;
  e.connection_id = "srv";
  e.source_type = "table";
  e.source_name = "many";
  e.output_format = "csv";
  e.output_path = (dir / "many.csv").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  std::string expected = "id,name\n";
  for (const char c : cli("SELECT * FROM many")) expected.push_back(c == '\t' ? ',' : c);
  EXPECT_EQ(python("import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline='')));"
                   "print(''.join(','.join(r) + chr(10) for r in rows), end='')",
                   e.output_path),
            expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 20001);

  e.source_name = "nothing";
  e.output_format = "excel";
  e.output_path = (dir / "nothing.xlsx").string();
  ASSERT_TRUE(db.perform_export(e).ok());
  EXPECT_EQ(xlsx_rows(e.output_path),
            "[['a', 'b']]\n");
}

// A file that cannot grow (a full disk) fails the export at once with the
// system's text, leaves no file, and stops the statement on the server.
TEST_P(ServerTransfer, AFileThatCannotGrowStopsTheExportAndItsStatement) {
  const std::string marker = "kavrin_endless_export";
  ExportConfig e;
  e.connection_id = "srv";
  e.source_type = "query";
  e.query = mariadb() ? "SELECT seq, '" + marker + "' FROM seq_1_to_1000000000"
                      : "SELECT generate_series(1, 1000000000), '" + marker + "'";
  e.output_format = "csv";
  e.output_path = (dir / "endless.csv").string();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 8 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status done = db.perform_export(e);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Cannot write " + e.output_path + ": File too large");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

  const std::string running =
      mariadb() ? "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
                      "%' AND INFO NOT LIKE '%PROCESSLIST%'"
                : "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker +
                      "%' AND query NOT LIKE '%pg_stat_activity%'";
  std::string count;
  for (int i = 0; i < 100 && (count = cli(running)) != "0\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count, "0\n");
}

// A number cell into a text column is the text the preview shows, in the
// single-sheet and the multi-sheet import alike; into a number column it
// stays a number.
TEST_P(ServerTransfer, NumbersIntoTextColumnsAreTheTextThePreviewShows) {
  // Rows as lines in byte order: the tables keep no order of their own.
  auto sorted = [](std::string rows) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < rows.size();) {
      const size_t end = rows.find('\n', at);
      lines.push_back(rows.substr(at, end - at));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  for (const auto& [book, shown] : kavrin::testing::write_number_books(dir.path())) {
    SCOPED_TRACE(book);
    cli("DROP TABLE IF EXISTS nums; DROP TABLE IF EXISTS fresh; DROP TABLE IF EXISTS made");
    cli(mariadb() ? "CREATE TABLE nums (t TEXT, v VARCHAR(40), r DOUBLE)"
                  : "CREATE TABLE nums (t TEXT, v VARCHAR(40), r DOUBLE PRECISION)");
    ImportConfig c = sheet(book, "nums", {"t", "v", "r"});
    c.sheet_name = "Numbers";
    ASSERT_TRUE(import(c).ok());
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 6, Errors: 0") << ::testing::PrintToString(reports.back().log);
    std::string want;
    for (const auto& text : shown) want += fmt::format("{0}\t{0}\t{1}\n", text, mariadb() ? "1" : "t");
    EXPECT_EQ(sorted(cli(mariadb() ? "SELECT t, v, r = CAST(v AS DOUBLE) FROM nums"
                                   : "SELECT t, v, r = v::double precision FROM nums")),
              sorted(want));

    // A new table's columns are TEXT.
    ASSERT_TRUE(import(sheet(book, "fresh", {"t", "r"})).ok());
    want.clear();
    for (const auto& text : shown) want += fmt::format("{0}\t{0}\n", text);
    EXPECT_EQ(sorted(cli("SELECT t, r FROM fresh")), sorted(want));

    MultiSheetImportConfig m;
    m.connection_id = "srv";
    m.file_path = book;
    m.has_header = true;
    m.sheet_mappings = {{"Numbers", "made"}, {"More", "nums"}};
    reports.clear();
    ASSERT_TRUE(db.perform_multi_import(m, [&](uint64_t cur, uint64_t t, uint64_t s, uint64_t e, const std::string& msg,
                                               std::vector<std::string> log) {
                    reports.push_back({cur, t, s, e, msg, std::move(log)});
                  }).ok());
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 8, Errors: 0") << ::testing::PrintToString(reports.back().log);
    want.clear();
    for (const auto& text : shown) want += fmt::format("{0}\t{0}\t{0}\t{0}\n", text);
    EXPECT_EQ(sorted(cli("SELECT t, v, r, x FROM made")), sorted(want));
    EXPECT_EQ(sorted(cli("SELECT t FROM nums WHERE v IS NULL")), sorted("0.000001\n1000000000000000000000\n"));

    // A flag is its word in a text column and its number in any other.
    cli("CREATE TABLE flags (t TEXT, v VARCHAR(10), r INT)");
    c = sheet(book, "flags", {"t", "v", "r"});
    c.sheet_name = "Flags";
    ASSERT_TRUE(import(c).ok());
    const std::string clean = "Import finished. Success: 2, Errors: 0";
    EXPECT_EQ(reports.back().log.back(), clean) << ::testing::PrintToString(reports.back().log);
    m.sheet_mappings = {{"Flags", "flags"}};
    reports.clear();
    ASSERT_TRUE(db.perform_multi_import(m, [&](uint64_t cur, uint64_t t, uint64_t s, uint64_t e,
                                               const std::string& msg, std::vector<std::string> log) {
                    reports.push_back({cur, t, s, e, msg, std::move(log)});
                  }).ok());
    EXPECT_EQ(reports.back().log.back(), clean) << ::testing::PrintToString(reports.back().log);
    EXPECT_EQ(sorted(cli("SELECT t, v, r FROM flags")), sorted("true\ttrue\t1\nfalse\tfalse\t0\n"
                                                                "true\ttrue\t1\nfalse\tfalse\t0\n"));
    cli("DROP TABLE flags");
  }
}

// A file exported from a table with generated columns goes back into an empty
// copy with every column mapped: the computed columns are left to the server,
// each said once; PostgreSQL keeps the file's values of an identity column
// declared GENERATED ALWAYS, also for the rows that go in alone beside a
// refused one.
TEST_P(ServerTransfer, GeneratedColumnsAreLeftToTheServerAndIdentitiesKeepTheFilesValues) {
  const std::string columns =
      mariadb() ? " (a INT, b INT AS (a * 2) VIRTUAL, c INT AS (a * 3) PERSISTENT, d VARCHAR({}), e INT AS (a * 4) STORED)"
                : " (id INT GENERATED ALWAYS AS IDENTITY, a INT, b INT GENERATED ALWAYS AS (a * 2) STORED, d VARCHAR({}))";
  cli("CREATE TABLE src" + fmt::format(fmt::runtime(columns), 10));
  cli(mariadb() ? "INSERT INTO src (a, d) VALUES (1, 'p'), (2, 'toolong'), (3, 'q')"
                : "INSERT INTO src (id, a, d) OVERRIDING SYSTEM VALUE VALUES (10, 1, 'p'), (20, 2, 'toolong'), (30, 3, 'q')");
  const std::vector<std::string> names = mariadb() ? std::vector<std::string>{"a", "b", "c", "d", "e"}
                                                   : std::vector<std::string>{"id", "a", "b", "d"};
  const std::vector<std::string> computed = mariadb() ? std::vector<std::string>{"b", "c", "e"}
                                                      : std::vector<std::string>{"b"};
  std::vector<std::string> said;
  for (const auto& name : computed) said.push_back(fmt::format("Column `{}` is generated by the database and is not imported.", name));

  // What the wizard is told of each column.
  auto definition = db.get_table_definition("srv", "src", std::nullopt, std::nullopt);
  ASSERT_TRUE(definition.ok()) << definition.error();
  std::vector<std::string> kinds;
  for (const auto& column : definition->columns) kinds.push_back(column.name + ":" + column.generated.value_or("-"));
  const std::vector<std::string> want_kinds = mariadb()
      ? std::vector<std::string>{"a:-", "b:VIRTUAL", "c:STORED", "d:-", "e:STORED"}
      : std::vector<std::string>{"id:-", "a:-", "b:STORED", "d:-"};
  EXPECT_EQ(kinds, want_kinds);

  const std::string want = mariadb() ? "1\t2\t3\tp\t4\n3\t6\t9\tq\t12\n" : "10\t1\t2\tp\n30\t3\t6\tq\n";
  const std::string query = mariadb() ? "SELECT a, b, c, d, e FROM copy ORDER BY a" : "SELECT id, a, b, d FROM copy ORDER BY a";
  ExportConfig e;
  e.connection_id = "srv";
  e.source_type = "table";
  e.source_name = "src";
  for (const std::string format : {"csv", "excel"}) {
    SCOPED_TRACE(format);
    e.output_format = format;
    e.output_path = (dir / (format == "csv" ? "src.csv" : "src.xlsx")).string();
    ASSERT_TRUE(db.perform_export(e).ok());
    cli("DROP TABLE IF EXISTS copy");
    cli("CREATE TABLE copy" + fmt::format(fmt::runtime(columns), 3));
    ASSERT_TRUE(import(sheet(e.output_path, "copy", names)).ok());
    EXPECT_EQ(kavrin::testing::log_lines_with(reports.back(), "is generated"), said);
    const auto errors = row_errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(reports.back().log);
    EXPECT_EQ(errors[0].rfind("Row 2 Error: ", 0), 0u) << errors[0];
    EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 1");
    EXPECT_EQ(cli(query), want);
  }
  cli("DELETE FROM copy");
  MultiSheetImportConfig m;
  m.connection_id = "srv";
  m.file_path = e.output_path;
  m.has_header = true;
  m.sheet_mappings = {{"Sheet1", "copy"}};
  reports.clear();
  ASSERT_TRUE(db.perform_multi_import(m, [&](uint64_t cur, uint64_t t, uint64_t s, uint64_t err, const std::string& msg,
                                             std::vector<std::string> log) {
                  reports.push_back({cur, t, s, err, msg, std::move(log)});
                }).ok());
  EXPECT_EQ(kavrin::testing::log_lines_with(reports.back(), "is generated"), said);
  EXPECT_EQ(reports.back().log.back(), "Import finished. Success: 2, Errors: 1") << ::testing::PrintToString(reports.back().log);
  EXPECT_EQ(cli(query), want);
}

// A file cut after its rows were counted ends the import with its error; the
// last report counts the rows the table kept, past the first committed batch,
// and says that they stay.
TEST_P(ServerTransfer, AFileCutDuringTheImportEndsWithTheRowsTheTableKept) {
  cli("CREATE TABLE cut (id INT, note VARCHAR(20))");
  constexpr uint64_t kRows = 250000, kKept = 150000;
  std::string body = "id,note\n";
  size_t keep = 0;
  for (uint64_t i = 1; i <= kRows; ++i) {
    body += fmt::format("{},row {}\n", i, i);
    if (i == kKept) keep = body.size();
  }
  ImportConfig c = csv("cut.csv", body, "cut", {"id", "note"});
  auto done = import(c, {}, [&](const kavrin::testing::TransferReport& r) {
    if (r.message == "Starting...") std::filesystem::resize_file(dir / "cut.csv", keep);
  });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "The file changed during the import: only 150000 of its 250000 rows could be read");
  const auto& last = reports.back();
  EXPECT_EQ(last.message, "Error: " + done.error());
  EXPECT_EQ(last.log.back(), "Fatal Error: " + done.error());
  EXPECT_EQ(last.log[last.log.size() - 2],
            fmt::format("{} rows were imported before the import ended and stay in the table.", last.successes));
  EXPECT_EQ(last.total, kRows);
  EXPECT_EQ(last.errors, 0u);
  EXPECT_EQ(last.current, last.successes);
  EXPECT_GT(last.successes, 0u);
  EXPECT_EQ(cli("SELECT count(*), max(id) FROM cut"), fmt::format("{}\t{}\n", last.successes, last.successes));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTransfer, ::testing::Values(Server::MariaDB, Server::PostgreSQL),
                         [](const auto& info) { return info.param == Server::MariaDB ? "MariaDB" : "PostgreSQL"; });

// A foreign key checked only at COMMIT refuses the whole batch: each of its
// rows is tried again on its own, so only the bad one is refused.
TEST(PostgresImport, ADeferredConstraintRefusesOnlyItsRow) {
  KAVRIN_PG_SERVER_OR_SKIP(s);
  kavrin::testing::PgScratchDatabase scratch(s);
  ASSERT_FALSE(scratch.exec("CREATE TABLE parent (id INT PRIMARY KEY); INSERT INTO parent VALUES (1), (2);"
                            "CREATE TABLE child (id INT, parent INT REFERENCES parent DEFERRABLE INITIALLY DEFERRED)"));
  kavrin::testing::TempDir dir;
  std::string rows = "id,parent\n";
  for (int i = 1; i <= 10; ++i) rows += fmt::format("{},{}\n", i, i == 7 ? 99 : 1 + i % 2);
  spit(dir / "child.csv", rows);
  DbManager db;
  ASSERT_TRUE(db.connect({"pg", "pg", DbType::PostgreSQL, s.host, s.port, s.user, s.password, scratch.name()}).ok());
  ImportConfig c;
  c.connection_id = "pg";
  c.file_path = (dir / "child.csv").string();
  c.target_table = "child";
  c.column_mappings = {{"id", "id"}, {"parent", "parent"}};
  c.has_header = true;
  std::vector<std::string> log;
  uint64_t successes = 0, errors = 0;
  ASSERT_TRUE(db.perform_import(c, [&](uint64_t, uint64_t, uint64_t ok, uint64_t failed, const std::string&,
                                       std::vector<std::string> lines) {
                  successes = ok;
                  errors = failed;
                  log = std::move(lines);
                }).ok());
  EXPECT_EQ(successes, 9u);
  EXPECT_EQ(errors, 1u);
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.rfind("Row 7 Error: ", 0) == 0 && l.find("foreign key") != std::string::npos; }),
            log.end());
  EXPECT_EQ(kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, scratch.name(),
                                      "SELECT string_agg(id::text, ',' ORDER BY id) FROM child"),
            "1,2,3,4,5,6,8,9,10\n");
}
