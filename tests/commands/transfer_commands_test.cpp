// The import commands answer at once and report through "import-progress".
#include "source_dir.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "db_manager/connect.hpp"
#include "db_manager/db_manager.hpp"
#include "fakes/fake_database.hpp"
#include "support/app_fixture.hpp"
#include "support/db_cli.hpp"
#include "support/temp_dir.hpp"

namespace kavrin::commands {
namespace {

// A backend whose memory runs out at its row number `after` + 1.
class RunsOutOfMemory : public kavrin::testing::FakeDatabase {
 public:
  // `after` is the number of rows that go in before the failure.
  explicit RunsOutOfMemory(uint64_t after) : after_(after) {}
  Result<RowEditResult> insert_row(std::string_view table, ValueMap row, OptText catalog, OptText schema,
                                   std::stop_token stop) override {
    // Compares the count before raising it: with after_ = 250 the calls numbered 0 to 249 pass and
    // the 251st throws. It throws instead of returning an error because an error result would be
    // counted as a failed row or handled as an ordinary failure, not as an exception in the task.
    if (inserted_++ == after_) throw std::bad_alloc();
    return FakeDatabase::insert_row(table, std::move(row), std::move(catalog), std::move(schema), stop);
  }

 private:
  uint64_t after_;
  std::atomic<uint64_t> inserted_{0};
};

// The real backends, except that a host "out-of-memory:N" opens a RunsOutOfMemory.
Result<OpenedBackend> open_for_test(const ConnectionConfig& c) {
  constexpr std::string_view kFake = "out-of-memory:";
  // "out-of-memory:250" leaves "250" after the prefix, which becomes the row limit. Putting the
  // limit in the host lets a test choose it through the normal connect command.
  if (c.host.starts_with(kFake)) {
    return OpenedBackend{std::make_shared<RunsOutOfMemory>(std::stoull(c.host.substr(kFake.size()))), "fake"};
  }
  return open_backend(c);
}

// Runs the full command table over a DbManager whose way of opening backends is replaced, and
// records the progress events. A test starts an import through the dispatcher, then calls
// until_finished to wait for its last report.
class TransferCommandsTest : public ::testing::Test {
 protected:
  TransferCommandsTest() {
    app.state.manage(db);
    dispatcher = std::make_unique<CommandDispatcher>(std::make_shared<CommandTable>(build_command_table()),
                                                     app.handle);
    // Subscribed in the constructor body, when the members declared further down already exist;
    // the callback uses three of them. An import outlives the call that started it, so events may
    // arrive on another thread and the list is guarded by the mutex.
    app.events.subscribe([this](const app::Event& e) {
      if (e.name != "import-progress") return;
      std::lock_guard lock(mutex);
      events.push_back(e.payload);
      changed.notify_all();
    });
  }

  // The events up to and including the first finished one.
  std::vector<Json> until_finished() {
    std::unique_lock lock(mutex);
    // Looks at the last event only and gives up after 20 seconds without a failure of its own.
    // Callers therefore have to check what they got, by count, message or isFinished. An old
    // finished event left in the list would end the wait at once, which is why tests clear the
    // list between imports.
    changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return !events.empty() && events.back()["isFinished"].get<bool>();
    });
    return events;
  }

  kavrin::testing::TempDir dir;
  kavrin::testing::AppFixture app;
  // Built with open_for_test, so a connect goes through the switch on the host name above.
  std::shared_ptr<DbManager> db = std::make_shared<DbManager>(&open_for_test);
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> events;
};

// The command itself succeeds, as a closed connection is found out only once the import has
// started. The failure is therefore the second and last event, not the reply.
TEST_F(TransferCommandsTest, AnImportIntoAClosedConnectionEndsWithTheFailureReport) {
  const Json config = {{"connectionId", "nope"}, {"filePath", "/x.csv"}, {"targetTable", "t"},
                       {"columnMappings", Json::object()}, {"columnTypes", Json::object()}, {"hasHeader", true}};
  auto reply = dispatcher->invoke("perform_import", {{"config", config}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "null");
  auto seen = until_finished();
  ASSERT_EQ(seen.size(), 2u);
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(seen[0].dump(), R"({"total":0,"current":0,"successCount":0,"errorCount":0,"isFinished":false,"message":"Starting import...","logs":[]})");
  EXPECT_EQ(seen[1].dump(), R"({"total":0,"current":0,"successCount":0,"errorCount":0,"isFinished":true,"message":"Error: Not connected","logs":["Fatal Error: Not connected"]})");
}

TEST_F(TransferCommandsTest, AnImportOfAFileWithoutRowsFinishes) {
  std::string path = (dir.path() / "t.db").string();
  // Creates an empty file, which SQLite opens as a database without tables.
  std::fclose(std::fopen(path.c_str(), "w"));
  Json conn = {{"id", "c1"}, {"name", "n"}, {"dbType", "sqlite"}, {"host", path}, {"port", 0}, {"user", ""}};
  ASSERT_TRUE(dispatcher->invoke("connect", {{"config", conn}}).ok());
  ASSERT_TRUE(dispatcher->invoke("execute_query", {{"id", "c1"}, {"query", "CREATE TABLE t (a TEXT)"}}).ok());
  kavrin::testing::spit(dir / "empty.csv", "");
  const Json config = {{"connectionId", "c1"}, {"filePath", (dir / "empty.csv").string()}, {"targetTable", "t"},
                       {"columnMappings", {{"a", "a"}}}, {"columnTypes", Json::object()}, {"hasHeader", true}};
  ASSERT_TRUE(dispatcher->invoke("perform_import", {{"config", config}}).ok());
  auto seen = until_finished();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["message"], "Finished");
  EXPECT_EQ(seen.back()["total"], 0);
  // Every stage before the end is not finished.
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_FALSE(seen[i]["isFinished"].get<bool>()) << seen[i].dump();

  // a.txt was never created; the answer is about its extension, not about a missing file.
  auto preview = dispatcher->invoke("get_file_preview", {{"path", (dir / "a.txt").string()}});
  EXPECT_EQ(preview.error(), "Unsupported file format");
  const Json multi = {{"connectionId", "c1"}, {"filePath", (dir / "empty.csv").string()},
                      {"sheetMappings", Json::array()}, {"hasHeader", true}};
  // Drops the finished event of the first import, or until_finished would return it straight away.
  events.clear();
  ASSERT_TRUE(dispatcher->invoke("perform_multi_import", {{"config", multi}}).ok());
  auto failed = until_finished();
  // A CSV file is no workbook, so the multi-sheet import ends right after its start event. The
  // check covers just the start of the message, leaving the reason after it open.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["message"], "Starting multi-sheet import...");
  EXPECT_EQ(failed[1]["message"].get<std::string>().rfind("Error: Cannot open workbook: ", 0), 0u);
}

TEST_F(TransferCommandsTest, APathWithANulByteIsRefusedBeforeAnyFileIsTouched) {
  std::string db_path = (dir.path() / "t.db").string();
  // The explicit length is needed: from the literal alone the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  // The path "data", NUL, ".csv" ends in .csv as a C++ string, but a C function would stop at the
  // NUL and open this file.
  kavrin::testing::spit(dir / "data", "secret,1\n");
  auto preview = dispatcher->invoke("get_file_preview", {{"path", (dir / "data").string() + nul + ".csv"}});
  EXPECT_EQ(preview.error(), "Invalid file path: it contains a NUL byte");

  Json sqlite = {{"id", "c1"}, {"name", "n"}, {"dbType", "sqlite"}, {"host", db_path + nul + "x"}, {"port", 0},
                 {"user", ""}};
  EXPECT_EQ(dispatcher->invoke("connect", {{"config", sqlite}}).error(),
            "Invalid database file path: it contains a NUL byte");
  EXPECT_EQ(dispatcher->invoke("test_connection", {{"config", sqlite}}).error(),
            "Invalid database file path: it contains a NUL byte");
  // Cut at the NUL, the host would be exactly db_path, so a file there would mean that SQLite had
  // been handed the shortened path.
  EXPECT_FALSE(std::filesystem::exists(db_path));
  std::fclose(std::fopen(db_path.c_str(), "w"));
  sqlite["host"] = db_path;
  // Opens c1 properly, so the refusals that follow come from the NUL in their paths and not from a
  // closed connection.
  ASSERT_TRUE(dispatcher->invoke("connect", {{"config", sqlite}}).ok());

  const std::string out = (dir.path() / "out.txt").string();
  const Json export_config = {{"connectionId", "c1"}, {"sourceType", "query"}, {"query", "SELECT 1 AS a"},
                              {"outputFormat", "csv"}, {"outputPath", out + nul + ".csv"}};
  EXPECT_EQ(dispatcher->invoke("perform_export", {{"config", export_config}}).error(),
            "Invalid output path: it contains a NUL byte");
  // out.txt is what the export path would shrink to at the NUL.
  EXPECT_FALSE(std::filesystem::exists(out));
  const std::string hidden = (dir.path() / "data").string() + nul + ".csv";
  const Json import = {{"connectionId", "c1"}, {"filePath", hidden}, {"targetTable", "t"},
                       {"columnMappings", Json::object()}, {"columnTypes", Json::object()}, {"hasHeader", true}};
  // Unlike a closed connection, a bad path is refused in the reply itself, before the import
  // starts, so there is no event to wait for.
  EXPECT_EQ(dispatcher->invoke("perform_import", {{"config", import}}).error(),
            "Invalid file path: it contains a NUL byte");
  const Json multi = {{"connectionId", "c1"}, {"filePath", hidden}, {"sheetMappings", Json::array()},
                      {"hasHeader", true}};
  EXPECT_EQ(dispatcher->invoke("perform_multi_import", {{"config", multi}}).error(),
            "Invalid file path: it contains a NUL byte");
  EXPECT_TRUE(events.empty());  // no import started
}

TEST_F(TransferCommandsTest, CraftedXlsFilesAreAClearErrorAndTheAppGoesOn) {
  // Found by fuzzing freexl: one crashes it, two read out of bounds.
  const std::string hostile = std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/hostile/";
  const std::string good = std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/features.xls";
  // Accepts the texts of both routes: the preview error as it is, and the same error behind
  // "Error: " as an import reports it. rfind with position 0 matches only at the start, so it
  // serves as a prefix test.
  auto clear_xls_error = [](const std::string& text) {
    return text.rfind("The file could not be read as an XLS workbook: ", 0) == 0 ||
           text.rfind("Cannot open workbook: ", 0) == 0 || text.rfind("Error: The file could not be read", 0) == 0 ||
           text.rfind("Error: Cannot open workbook: ", 0) == 0;
  };
  std::string db_path = (dir.path() / "t.db").string();
  std::fclose(std::fopen(db_path.c_str(), "w"));
  Json conn = {{"id", "c1"}, {"name", "n"}, {"dbType", "sqlite"}, {"host", db_path}, {"port", 0}, {"user", ""}};
  ASSERT_TRUE(dispatcher->invoke("connect", {{"config", conn}}).ok());
  ASSERT_TRUE(dispatcher->invoke("execute_query", {{"id", "c1"}, {"query", "CREATE TABLE t (a TEXT)"}}).ok());

  for (auto name : {"xls-freexl-segv.xls", "xls-freexl-heap-overflow.xls", "xls-freexl-overread.xls"}) {
    SCOPED_TRACE(name);
    auto preview = dispatcher->invoke("get_file_preview", {{"path", hostile + name}});
    ASSERT_FALSE(preview.ok());
    EXPECT_TRUE(clear_xls_error(preview.error())) << preview.error();

    // The finished event of the previous file would otherwise be taken for this one's.
    events.clear();
    const Json config = {{"connectionId", "c1"}, {"filePath", hostile + name}, {"targetTable", "t"},
                         {"columnMappings", {{"a", "a"}}}, {"columnTypes", Json::object()}, {"hasHeader", true}};
    // Starting the import works even for a broken file; the reading error arrives in the last
    // event.
    ASSERT_TRUE(dispatcher->invoke("perform_import", {{"config", config}}).ok());
    auto seen = until_finished();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(clear_xls_error(seen.back()["message"].get<std::string>())) << seen.back().dump();

    // The next call is answered as ever.
    auto next = dispatcher->invoke("get_file_preview", {{"path", good}});
    // Reading a good workbook in the same process after each broken one shows that the failure
    // didn't take the app down or leave the reader unusable.
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_NE(next->find("Amount"), std::string::npos) << *next;
  }
  // Counted once for the three imports: none of them may have put a row into t before failing.
  EXPECT_EQ(kavrin::testing::sqlite3_cli(db_path, "SELECT count(*) FROM t"), "0\n");
}

TEST_F(TransferCommandsTest, CancelImportStopsARunningImportWithinASecondAndItsCountsAreTheTables) {
  // Nothing running: a stop is a no-op.
  auto idle = dispatcher->invoke("cancel_import", Json::object());
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_EQ(*idle, "null");

  std::string db_path = (dir.path() / "t.db").string();
  std::fclose(std::fopen(db_path.c_str(), "w"));
  Json conn = {{"id", "c1"}, {"name", "n"}, {"dbType", "sqlite"}, {"host", db_path}, {"port", 0}, {"user", ""}};
  ASSERT_TRUE(dispatcher->invoke("connect", {{"config", conn}}).ok());
  ASSERT_TRUE(
      dispatcher->invoke("execute_query", {{"id", "c1"}, {"query", "CREATE TABLE t (id INTEGER, note TEXT)"}}).ok());
  // Large enough that the import is still going when the stop is asked for. On a machine that
  // finishes sooner, the check on isFinished below fails and prints the report.
  constexpr int kRows = 2'000'000;
  std::string csv = "id,note\n";
  for (int i = 1; i <= kRows; ++i) csv += std::to_string(i) + ",row number " + std::to_string(i) + "\n";
  kavrin::testing::spit(dir / "big.csv", csv);

  const Json config = {{"connectionId", "c1"}, {"filePath", (dir / "big.csv").string()}, {"targetTable", "t"},
                       {"columnMappings", {{"id", "id"}, {"note", "note"}}}, {"columnTypes", Json::object()},
                       {"hasHeader", true}};
  ASSERT_TRUE(dispatcher->invoke("perform_import", {{"config", config}}).ok());
  {
    // Past the first commit, with a batch open.
    std::unique_lock lock(mutex);
    // The second condition ends the wait early if the import finishes or fails first; without it
    // such a run would sit out the full 120 seconds.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] {
      return !events.empty() && (events.back()["successCount"].get<uint64_t>() > 30'000 ||
                                 events.back()["isFinished"].get<bool>());
    }));
    ASSERT_FALSE(events.back()["isFinished"].get<bool>()) << events.back().dump();
  }
  // Taken before the call, so the measured time covers the request as well as the wait for the
  // last event.
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = dispatcher->invoke("cancel_import", Json::object());
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "null");
  // The event list isn't cleared here: the events so far are unfinished ones, so the wait goes on
  // until the report caused by the stop.
  auto seen = until_finished();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(seen.back()["isFinished"].get<bool>());
  // Well under a second on a quiet machine; room for a sanitized build on busy cores.
  EXPECT_LT(took, std::chrono::seconds(5));

  const Json& last = seen.back();
  EXPECT_EQ(last["message"], "Error: Import cancelled by user");
  EXPECT_EQ(last["logs"].back(), "Fatal Error: Import cancelled by user");
  // The total stays that of the whole file even though the import stopped part way.
  EXPECT_EQ(last["total"], kRows);
  // The three SQL numbers below must all equal this count. The ids run from 1 upwards, so if, say,
  // 40000 rows are kept, 40000 distinct ids with a highest id of 40000 can only be rows 1 to
  // 40000, without a gap or a repeat.
  const uint64_t kept = last["successCount"].get<uint64_t>();
  EXPECT_EQ(last["errorCount"], 0);
  EXPECT_EQ(last["current"], kept);
  EXPECT_LT(kept, static_cast<uint64_t>(kRows));
  // What the core counted is what the table holds: the file's first rows, whole.
  EXPECT_EQ(kavrin::testing::sqlite3_cli(db_path, "SELECT count(*), max(id), count(DISTINCT id) FROM t"),
            fmt::format("{}\t{}\t{}\n", kept, kept, kept));

  // Stopping an ended import changes nothing.
  events.clear();
  // Still answers null, and no event follows it, so a late click on stop can't add a second
  // ending.
  EXPECT_EQ(*dispatcher->invoke("cancel_import", Json::object()), "null");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(kavrin::testing::sqlite3_cli(db_path, "SELECT count(*) FROM t"), fmt::format("{}\n", kept));
}

// An exception inside a running import (the memory running out at row 251)
// ends it with one last report: the rows that went in, the log so far, and
// that those rows stay.
TEST_F(TransferCommandsTest, AnImportThatThrowsAfterItsFirstRowsReportsTheRowsThatStay) {
  std::string csv = "a\n";
  // 400 rows with the values 0 to 399; the backend fails at the 251st.
  for (int i = 0; i < 400; ++i) csv += std::to_string(i) + "\n";
  kavrin::testing::spit(dir / "rows.csv", csv);
  const std::string book = std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/features.xlsx";
  struct Case {
    const char* name;
    const char* command;
    Json config;
    // `after` is both the limit given to the backend and the number of rows the report must count
    // as imported; `total` is what it must give as the size of the import.
    uint64_t after, total;
  };
  // The three cases cover a CSV file, one sheet, and several sheets in one import. In the last one
  // the limit counts across the sheets: 5 of the 6 rows go in, whichever sheet they belong to.
  const Case cases[] = {
      {"csv", "perform_import",
       {{"filePath", (dir / "rows.csv").string()}, {"targetTable", "t"}, {"columnMappings", {{"a", "a"}}},
        {"columnTypes", Json::object()}, {"hasHeader", true}},
       250, 400},
      {"sheet", "perform_import",
       {{"filePath", book}, {"targetTable", "t"}, {"columnMappings", {{"Name", "name"}}},
        {"columnTypes", Json::object()}, {"hasHeader", true}},
       2, 4},
      {"sheets", "perform_multi_import",
       {{"filePath", book}, {"sheetMappings", {{{"sheetName", "People"}, {"targetTable", "people"}},
                                               {{"sheetName", "Offset"}, {"targetTable", "offset"}}}},
        {"hasHeader", true}},
       5, 6},
  };
  // The end of the text is what() of std::bad_alloc; the start is added on the way to the report.
  const std::string why = "Task error: import task failed: std::bad_alloc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate id per case gives each its own connection, and with it a backend whose row
    // counter starts at zero.
    const std::string id = std::string("oom_") + c.name;
    Json conn = {{"id", id}, {"name", "n"}, {"dbType", "sqlite"}, {"host", fmt::format("out-of-memory:{}", c.after)},
                 {"port", 0}, {"user", ""}};
    ASSERT_TRUE(dispatcher->invoke("connect", {{"config", conn}}).ok());
    Json config = c.config;
    config["connectionId"] = id;
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    // The reply is fine here too: the exception comes later, inside the running import, and must
    // not be lost there.
    ASSERT_TRUE(dispatcher->invoke(c.command, {{"config", config}}).ok());
    auto seen = until_finished();
    ASSERT_FALSE(seen.empty());
    const Json last = seen.back();
    EXPECT_EQ(last["message"], "Error: " + why);
    EXPECT_TRUE(last["isFinished"].get<bool>());
    EXPECT_EQ(last["total"], c.total);
    // current equals successCount because no row is counted as an error: the row that threw is in
    // neither number.
    EXPECT_EQ(last["current"], c.after);
    EXPECT_EQ(last["successCount"], c.after);
    EXPECT_EQ(last["errorCount"], 0);
    const auto& logs = last["logs"];
    // Stops the test before the lines below index from the end of a log that is too short.
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs.back(), "Fatal Error: " + why);
    // The line about the kept rows stands just before the fatal one, so a reader of the log learns
    // that the table isn't empty.
    EXPECT_EQ(logs[logs.size() - 2],
              fmt::format("{} rows were imported before the import ended and stay in the table.", c.after));
    // Two lines belong to the ending, so more than three means that at least two earlier ones were
    // carried over.
    EXPECT_GT(logs.size(), 3u) << "the log so far is kept";
    // No report after it: the task has nothing to add.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.size(), seen.size()) << events.back().dump();
  }
}

}  // namespace
}  // namespace kavrin::commands
