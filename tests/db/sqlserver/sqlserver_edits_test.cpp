// SQL Server row edits, table DDL, view and routine sources, close and
// cancellation against the TDS test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "db/edit_values.hpp"
#include "db/view_source.hpp"
#include "design_helpers.hpp"
#include "support/tds_script.hpp"

using namespace kavrin;
using namespace kavrin::sqlserver;
using namespace kavrin::testing;
using kavrin::sqlserver::testing::col;
using kavrin::sqlserver::testing::table;
using namespace std::chrono_literals;

namespace {

// The batches sent since the previous call.
class Sent {
 public:
  // Keeps a reference, so the server has to outlive this object. Counting starts at zero: the
  // first next() also returns batches sent before construction.
  explicit Sent(const TdsTestServer& server) : server_(server) {}
  std::vector<std::string> next() {
    // The server's list is taken as a whole and only the part past seen_ is returned. Calling
    // next() and dropping the result is therefore a way to skip batches that a test does not
    // check.
    auto all = tds_batches(server_);
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

 private:
  const TdsTestServer& server_;
  size_t seen_ = 0;
};

using Texts = std::vector<std::string>;

}  // namespace

TEST(SqlServerEdits, RowEditsAreSentInTheDatabaseTheyName) {
  // The scripted replies steer the edits. A count of 1 leads to a commit, counts of 0 and 2 and
  // the error 547 lead to a rollback, and the SELECT TOP 0 supplies column types without rows.
  TdsTestServer server(tds_script(Json::array({
      tds_rule("INSERT INTO [dbo].[t] ([a], [b]) VALUES (N'x', 2)", Json::array({tds_count(1)})),
      tds_rule("UPDATE [we]]ird].[sales].[t] SET [v] = N'O''Brien' WHERE [id] = 7 AND [region] = N'EU'",
               Json::array({tds_count(1)})),
      tds_rule("UPDATE [dbo].[t] SET [v] = NULL WHERE [id] = NULL", Json::array({tds_count(0)})),
      tds_rule("UPDATE [dbo].[t] SET [v] = 1 WHERE [id] = 1",
               Json::array({tds_error("The UPDATE statement conflicted with the CHECK constraint \"ck\".", 547)})),
      tds_rule("UPDATE [dbo].[t] SET [v] = 2 WHERE [id] = 2", Json::array({tds_count(2)})),
      tds_rule("SELECT TOP 0 [b], [id] FROM [dbo].[t]",
               Json::array({tds_rows(Json::array({tds_column("b", "bigvarbinary", {{"size", 16}}),
                                                  tds_column("id", "bigvarbinary", {{"size", 4}})}),
                                     Json::array())})),
      tds_rule("UPDATE [dbo].[t] SET [b] = 0x00ff10 WHERE [id] = 0x0a", Json::array({tds_count(1)})),
      tds_rule("BEGIN TRANSACTION", Json::array()),
      tds_rule("COMMIT TRANSACTION", Json::array()),
      tds_rule("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", Json::array()),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server, "shop");
  ASSERT_TRUE(db);
  Sent sent(server);

  // The insert goes out without a transaction around it, unlike the updates below, which need one
  // so that the row count can be checked before anything is committed.
  auto inserted = db->insert_row("t", ValueMap{{"b", 2}, {"a", "x"}}, {}, {}, {});
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  EXPECT_EQ(inserted->affected_rows, 1u);
  EXPECT_EQ(inserted->query, "INSERT INTO [dbo].[t] ([a], [b]) VALUES (N'x', 2)");
  // A context switch left by an earlier statement does not redirect the edit.
  EXPECT_EQ(sent.next(), (Texts{"USE [shop];", inserted->query}));

  // The named database appears twice: in the USE batch and again as the first part of the table
  // name. It overrides "shop", which was given when the connection was opened.
  auto updated = db->update_row("t", ValueMap{{"region", "EU"}, {"id", 7}}, "v", "O'Brien", "we]ird", "sales", {});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->affected_rows, 1u);
  EXPECT_EQ(sent.next(), (Texts{"USE [we]]ird];", "BEGIN TRANSACTION", updated->query, "COMMIT TRANSACTION"}));

  // An edit that matches no row, or more than one, is rolled back and says so.
  const std::string rollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";
  auto none = db->update_row("t", ValueMap{{"id", nullptr}}, "v", nullptr, {}, {}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kEditMatchedNoRow);
  EXPECT_EQ(sent.next().back(), rollback);
  // The count of 2 is known only after the UPDATE has run, so the rollback is what keeps both rows
  // unchanged. The error text names the count.
  auto two = db->update_row("t", ValueMap{{"id", 2}}, "v", 2, {}, {}, {});
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().find("match 2 rows"), std::string::npos) << two.error();
  EXPECT_EQ(sent.next().back(), rollback);

  auto refused = db->update_row("t", ValueMap{{"id", 1}}, "v", 1, {}, {}, {});
  ASSERT_FALSE(refused.ok());
  // The server's own message reaches the caller unchanged, even though a rollback is sent after
  // the error.
  EXPECT_EQ(refused.error(), "The UPDATE statement conflicted with the CHECK constraint \"ck\".");
  EXPECT_EQ(sent.next().back(), rollback);

  // Hex shown for bytes goes back as a binary literal, for the value and the key alike; the
  // column types are read only when a value could be such hex.
  auto bytes = db->update_row("t", ValueMap{{"id", "0x0A"}}, "b", "0x00ff10", {}, {}, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The key is given as 0x0A and written as 0x0a, without quotes. Quoted, it would be compared as
  // text instead of as bytes.
  EXPECT_EQ(bytes->query, "UPDATE [dbo].[t] SET [b] = 0x00ff10 WHERE [id] = 0x0a");
  // The type query names the edited column and the key column, and runs before the transaction
  // opens. The O'Brien edit above shows the other path, with no such query between USE and BEGIN.
  EXPECT_EQ(sent.next(), (Texts{"USE [shop];", "SELECT TOP 0 [b], [id] FROM [dbo].[t]", "BEGIN TRANSACTION", bytes->query,
                                "COMMIT TRANSACTION"}));

  // Without key values the UPDATE would change every row: nothing is sent.
  auto keyless = db->update_row("t", ValueMap{}, "v", 1, {}, {}, {});
  ASSERT_FALSE(keyless.ok());
  EXPECT_TRUE(sent.next().empty());
}

TEST(SqlServerEdits, CreateAndAlterTable) {
  // Against this definition, the one below drops gone, widens a and adds b and c, which makes four
  // statements with a fixed order: drop, alter, then the adds.
  TableDefinition before =
      table("t", {col("id", "int", {}, false, true), col("a", "varchar", "50"), col("gone", "int")});
  TableDefinition after = before;
  after.columns = {col("id", "int", {}, false, true), col("a", "varchar", "100"), col("b", "int"),
                   col("c", "int")};
  const std::string drop = "ALTER TABLE [dbo].[t] DROP COLUMN [gone]";
  const std::string widen = "ALTER TABLE [dbo].[t] ALTER COLUMN [a] NVARCHAR(100) NULL";
  const std::string add_b = "ALTER TABLE [dbo].[t] ADD [b] INT NULL";
  const std::string create = "CREATE TABLE [dbo].[t] (\n    [id] INT NOT NULL,\n    [a] NVARCHAR(50) NULL,\n"
                             "    [gone] INT NULL,\n    PRIMARY KEY ([id])\n)";
  // The script refuses the third of the four statements. There is no rule for adding c, since the
  // run must stop before it gets there.
  TdsTestServer server(tds_script(Json::array({
      tds_rule(create, Json::array()),
      tds_rule(drop, Json::array()),
      tds_rule(widen, Json::array()),
      tds_rule(add_b, Json::array({tds_error("Column names in each table must be unique.", 2705)})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  Sent sent(server);

  ASSERT_TRUE(db->create_table(before, {}).ok());
  EXPECT_EQ(sent.next(), (Texts{"USE [master];", create}));

  // The first refused statement stops the run; the ones before it stay applied.
  auto altered = db->alter_table(before, after, {});
  ASSERT_FALSE(altered.ok());
  // The error names the statement that failed as well as the server's message, so the user can
  // tell how far the run got.
  EXPECT_EQ(altered.error(), "Failed: " + add_b + "\nError: Column names in each table must be unique.");
  EXPECT_EQ(sent.next(), (Texts{"USE [master];", drop, widen, add_b}));

  // Nothing to change: the server is not contacted.
  ASSERT_TRUE(db->alter_table(after, after, {}).ok());
  // Not even the USE batch goes out, so the comparison of the two definitions comes before any
  // traffic.
  EXPECT_TRUE(sent.next().empty());

  // The preview is built from the definitions alone. It lists all four statements, including the
  // one for c that the failed run above never reached.
  auto generated = db->generate_table_sql(before, after, {});
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(*generated, drop + ";\n" + widen + ";\n" + add_b + ";\nALTER TABLE [dbo].[t] ADD [c] INT NULL");
  EXPECT_TRUE(sent.next().empty());
}

TEST(SqlServerEdits, ViewsAndRoutinesAreReadAndSavedAsCreateOrAlter) {
  // One result column shared by the three lookups. A null in it stands for an object whose text
  // the server does not give.
  Json definition = Json::array({tds_column("Definition", "nvarchar", {{"size", 8000}})});
  TdsTestServer server(tds_script(Json::array({
      tds_rule("SELECT OBJECT_DEFINITION(OBJECT_ID('dbo.recent')) as Definition",
               Json::array({tds_rows(definition, Json::parse(R"([["CREATE VIEW recent AS SELECT 1 AS a"]])"))})),
      tds_rule("SELECT OBJECT_DEFINITION(OBJECT_ID('sales.O''Neil')) as Definition",
               Json::array({tds_rows(definition, Json::parse("[[null]]"))})),
      tds_rule("SELECT OBJECT_DEFINITION(OBJECT_ID('dbo.total')) as Definition",
               Json::array({tds_rows(definition, Json::parse(R"([["CREATE FUNCTION total() RETURNS int"]])"))})),
      tds_rule("CREATE OR ALTER View recent AS SELECT 2 AS a", Json::array()),
      tds_rule("CREATE OR ALTER FUNCTION [dbo].[total] AS\nRETURN 1", Json::array()),
      tds_rule("CREATE OR ALTER VIEW [dbo].[bad] AS\nSELEC 1",
               Json::array({tds_error("Incorrect syntax near 'SELEC'.", 102)})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server, "shop");
  ASSERT_TRUE(db);
  Sent sent(server);

  auto view = db->get_view_definition("recent", {}, {}, {});
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->definition, "CREATE VIEW recent AS SELECT 1 AS a");
  EXPECT_EQ(view->schema, "dbo");
  // The catalog stays unset even though the lookup ran in "shop"; only the schema is filled in
  // with its default.
  EXPECT_FALSE(view->catalog.has_value());
  // A null definition is a success with empty text, not an error. The expected batches below also
  // show that the database goes into USE alone, while the looked-up name holds just schema and
  // object.
  auto missing = db->get_view_definition("O'Neil", "we]ird", "sales", {});
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->definition, "");
  EXPECT_EQ(sent.next(), (Texts{"USE [shop];", "SELECT OBJECT_DEFINITION(OBJECT_ID('dbo.recent')) as Definition",
                                "USE [we]]ird];",
                                "SELECT OBJECT_DEFINITION(OBJECT_ID('sales.O''Neil')) as Definition"}));

  auto routine = db->get_routine_definition("total", "FUNCTION", {}, {}, {});
  ASSERT_TRUE(routine.ok()) << routine.error();
  EXPECT_EQ(routine->routine_type, "FUNCTION");
  EXPECT_EQ(routine->definition, "CREATE FUNCTION total() RETURNS int");
  // Drops the batches of the routine lookup, so that the next comparison starts with the saves.
  sent.next();

  // This text has its own CREATE, so it is trimmed and only that word is replaced: "View" keeps
  // its letter case and the name stays without a schema.
  ASSERT_TRUE(db->save_view(ViewDefinition{"recent", "\n\n  Create View recent AS SELECT 2 AS a \n", {}, {}}, {}).ok());
  // A bare body gets a header built from the definition: the kind "function" in upper case and dbo
  // for the missing schema.
  ASSERT_TRUE(db->save_routine(RoutineDefinition{"total", "function", "RETURN 1", {}, {}}, {}).ok());
  EXPECT_EQ(sent.next(), (Texts{"USE [shop];", "CREATE OR ALTER View recent AS SELECT 2 AS a", "USE [shop];",
                                "CREATE OR ALTER FUNCTION [dbo].[total] AS\nRETURN 1"}));
  // The text does not start with CREATE, so it is wrapped as a view body and the mistake is found
  // by the server, whose message is returned as it is.
  auto bad = db->save_view(ViewDefinition{"bad", "SELEC 1", {}, {}}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Incorrect syntax near 'SELEC'.");
}

// A view's editor never makes another object: a CREATE of one is refused before anything is sent,
// while a bare query becomes the view's body.
TEST(SqlServerEdits, AViewSaveCreatesNothingButTheView) {
  TdsTestServer server(tds_script(Json::array({
      tds_rule("USE [shop];", Json::array()),
      tds_rule("CREATE OR ALTER VIEW [sales].[recent] AS\nSELECT 3 AS a", Json::array()),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server, "shop");
  ASSERT_TRUE(db);
  Sent sent(server);
  // The second text checks that "create or alter" is recognised too, in lower case. Neither result
  // is followed by a look at the batches here; the single comparison at the end covers both
  // refusals.
  for (const char* other : {"CREATE PROCEDURE recent AS DELETE FROM t", "create or alter table t (a int)"}) {
    auto refused = db->save_view(ViewDefinition{"recent", other, {}, "sales"}, {});
    ASSERT_FALSE(refused.ok()) << other;
    EXPECT_EQ(refused.error(), kNotAViewDefinition);
  }
  ASSERT_TRUE(db->save_view(ViewDefinition{"recent", "SELECT 3 AS a", {}, "sales"}, {}).ok());
  // This is the first read since the connection was opened, so finding just these two batches also
  // proves that the refused saves sent nothing, not even a USE.
  EXPECT_EQ(sent.next(), (Texts{"USE [shop];", "CREATE OR ALTER VIEW [sales].[recent] AS\nSELECT 3 AS a"}));
}

TEST(SqlServerEdits, CloseEmptiesTheSlot) {
  TdsTestServer server(tds_script());
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  db->close();
  // Each call has to notice the closed connection by itself and answer with an error. Reading
  // error() directly is enough, as a success would not carry this text.
  EXPECT_EQ(db->execute_query("SELECT 1", {}, {}, {}, {}).error(), "Connection closed");
  EXPECT_EQ(db->insert_row("t", ValueMap{{"a", 1}}, {}, {}, {}).error(), "Connection closed");
  EXPECT_EQ(db->get_table_list({}, {}, {}).error(), "Connection closed");
  EXPECT_EQ(db->create_table(table("t", {col("a", "int")}), {}).error(), "Connection closed");
  db->close();  // a second close answers normally
  // No statement was sent at any point in the test, so the calls after the close gave up before
  // reaching the server.
  EXPECT_TRUE(tds_batches(server).empty());
}

TEST(SqlServerEdits, ACancelledStatementSendsAttentionAndTheConnectionCarriesOn) {
  // The first rule holds its reply back for 30 seconds, far beyond the limits below, so a call
  // that ends in time can only have been ended by its cancellation.
  TdsTestServer server(tds_script(Json::array({
      tds_rule("WAITFOR DELAY '00:00:30'", Json::array(), 30),
      tds_rule("SELECT 1 AS a", Json::array({tds_rows(Json::array({tds_column("a", "int4")}), Json::array({{1}}))})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);

  // One source for each call, so the waiting one can be cancelled while the running one goes on.
  // They are declared before the futures, whose destructors wait for threads that still use them.
  std::stop_source first, queued;
  auto slow = std::async(std::launch::async,
                         [&] { return db->execute_query("WAITFOR DELAY '00:00:30'", {}, {}, {}, first.get_token()); });
  // Waits up to 5 seconds, 500 times 10 ms, for the statement to arrive. Cancelling earlier could
  // stop the call before it was sent, and then there would be nothing for an attention to
  // interrupt.
  for (int i = 0; i < 500 && tds_batches(server).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tds_batches(server), Texts{"WAITFOR DELAY '00:00:30'"});

  // A caller waiting for the connection leaves the queue when it is cancelled.
  auto waiting = std::async(std::launch::async,
                            [&] { return db->execute_query("SELECT 1 AS a", {}, {}, {}, queued.get_token()); });
  // Gives the second call time to start waiting. It is cancelled first, while the slow statement
  // still holds the connection, so it cannot have ended by getting its turn.
  std::this_thread::sleep_for(50ms);
  queued.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "Query cancelled by user");

  auto start = std::chrono::steady_clock::now();
  first.request_stop();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slow.get().error(), "Query cancelled by user");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Attention is the TDS message that asks the server to stop the current batch. It is not a batch
  // itself, so it is looked for among all requests.
  bool attention = false;
  for (const auto& r : server.requests()) attention = attention || r["kind"] == "attention";
  EXPECT_TRUE(attention);

  // The same connection must give a clean result afterwards: leftovers of the cancelled statement
  // would show up here as an error or as wrong rows.
  auto next = db->execute_query("SELECT 1 AS a", {}, {}, {}, {});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->rows.row_json(0, next->columns), Json::parse(R"({"a":1})"));
}

TEST(SqlServerEdits, EachConnectionGetsItsOwnServerMessages) {
  // Each reply is held back for 0.05 seconds, so the two loops of ten calls last about half a
  // second each and overlap. With instant replies one loop might finish before the other began.
  TdsTestServer server(tds_script(Json::array({
      tds_rule("SELECT * FROM nope", Json::array({tds_error("Invalid object name 'nope'.", 208)}), 0.05),
      tds_rule("SELECT 1 AS a", Json::array({tds_rows(Json::array({tds_column("a", "int4")}), Json::array({{1}}))}),
               0.05),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto failing = tds_open(server);
  auto working = tds_open(server);
  ASSERT_TRUE(failing && working);
  // db-lib's message handlers are process-wide: an error must reach the
  // connection it belongs to, also while the other one is busy.
  auto bad = std::async(std::launch::async, [&] {
    // The thread only collects the messages; they are compared on the test's own thread once it
    // has finished.
    std::vector<std::string> errors;
    for (int i = 0; i < 10; ++i) errors.push_back(failing->execute_query("SELECT * FROM nope", {}, {}, {}, {}).error());
    return errors;
  });
  for (int i = 0; i < 10; ++i) {
    auto r = working->execute_query("SELECT 1 AS a", {}, {}, {}, {});
    EXPECT_TRUE(r.ok()) << r.error();
  }
  // The wait for the thread happens here, in get(). Each of the ten messages must be the exact
  // text, so a lost or mixed-up message fails the test as well.
  for (const auto& e : bad.get()) EXPECT_EQ(e, "Invalid object name 'nope'.");
}

// A batch is also committed once it has been open for a while (a quarter of a
// second): on a slow machine the rows before a refusal may go in a batch of
// their own. Such a cut shows as a COMMIT, a USE and a BEGIN between two rows;
// the statements without it, and whether a row went in before the refusal's
// batch began.
struct WithoutTimeCuts {
  Texts sent;
  bool cut_before_refusal = false;
};
// Removes the three statements of a cut and keeps the rest in order. For example, row 1, COMMIT,
// USE, BEGIN, row 2 becomes row 1, row 2, and the flag is set when row 2 is the refused statement.
WithoutTimeCuts without_time_cuts(const Texts& sent, const std::string& refused) {
  WithoutTimeCuts out;
  for (size_t i = 0; i < sent.size(); ++i) {
    // A cut counts only when another statement follows it, so the closing COMMIT stays. A USE and
    // BEGIN that do not follow a COMMIT stay too, which keeps the new transaction after a lost one
    // visible.
    if (i + 3 < sent.size() && sent[i] == "COMMIT TRANSACTION" && sent[i + 1] == "USE [shop];" &&
        sent[i + 2] == "BEGIN TRANSACTION") {
      if (sent[i + 3] == refused) out.cut_before_refusal = true;
      // Skips two statements, and the loop's own step skips the third.
      i += 2;
      continue;
    }
    out.sent.push_back(sent[i]);
  }
  return out;
}

// An import's rows go in transactions; a refused row leaves the others of its
// batch in, unless the server ended the transaction with it: then the rows
// before it are sent again, each on its own.
TEST(SqlServerEdits, ImportedRowsGoInTransactionsAndARefusedRowStandsAlone) {
  struct Case {
    const char* name;
    int64_t transactions_left;  // what @@TRANCOUNT says after the refusal
    Texts sent;
  };
  const std::string one = "INSERT INTO [dbo].[t] ([a]) VALUES (1)", two = "INSERT INTO [dbo].[t] ([a]) VALUES (2)",
                    three = "INSERT INTO [dbo].[t] ([a]) VALUES (3)";
  // With the transaction kept, row 3 simply follows in it. With the transaction ended, row 1 was
  // lost too, so it is sent again outside a transaction and row 3 opens a new one. The refused row
  // is not repeated in either case.
  const Case cases[] = {
      {"transaction kept", 1,
       {"USE [shop];", "BEGIN TRANSACTION", one, two, "SELECT @@TRANCOUNT", three, "COMMIT TRANSACTION"}},
      {"transaction ended", 0,
       {"USE [shop];", "BEGIN TRANSACTION", one, two, "SELECT @@TRANCOUNT", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION",
        "USE [shop];", one, "USE [shop];", "BEGIN TRANSACTION", three, "COMMIT TRANSACTION"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TdsTestServer server(tds_script(Json::array({
        tds_rule(one, Json::array({tds_count(1)})),
        tds_rule(two, Json::array({tds_error("Conversion failed when converting the varchar value 'x' to data type int.", 245)})),
        tds_rule(three, Json::array({tds_count(1)})),
        tds_rule("SELECT @@TRANCOUNT", Json::array({tds_rows(Json::array({tds_column("", "int4")}),
                                                             Json::array({{c.transactions_left}}))})),
        tds_rule("BEGIN TRANSACTION", Json::array()),
        tds_rule("COMMIT TRANSACTION", Json::array()),
        tds_rule("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", Json::array()),
    })));
    ASSERT_EQ(server.start_error(), "");
    auto db = tds_open(server, "shop");
    ASSERT_TRUE(db);
    Sent sent(server);
    std::vector<std::string> outcomes;
    // The callback reports the result of a row, with empty text for success. It writes to outcomes
    // by reference, so outcomes is declared first and outlives the inserter.
    auto inserter = db->start_insert("t", {"a"}, {}, {}, [&](const Status& s) { outcomes.push_back(s.ok() ? "" : s.error()); }, {});
    ASSERT_TRUE(inserter.ok()) << inserter.error();
    // Rows are handed over one at a time, and the last transaction is still open after the loop.
    // The finish() that follows has to come before the batches are read, or the final COMMIT could
    // be missing from them.
    for (int i = 1; i <= 3; ++i) (*inserter)->insert({Json(i)});
    (*inserter)->finish();
    // The same in both cases: one result for each row, in row order. Sending row 1 again does not
    // report it a second time.
    EXPECT_EQ(outcomes, (Texts{"", "Conversion failed when converting the varchar value 'x' to data type int.", ""}));
    const WithoutTimeCuts seen = without_time_cuts(sent.next(), two);
    Texts expected = c.sent;
    // Only the ended transaction leads to a resend, so the other case needs no adjustment:
    // removing the cut is enough there.
    if (seen.cut_before_refusal && c.transactions_left == 0) {
      // The first row was committed before the lost batch began: it is not sent again.
      const Texts resent = {"USE [shop];", one};
      // The expected list also starts with a USE, but BEGIN follows it, so the pair is first found
      // at the resend, after the rollback. Erasing those two entries leaves the USE and BEGIN that
      // open the transaction for row 3.
      auto at = std::search(expected.begin(), expected.end(), resent.begin(), resent.end());
      if (at != expected.end()) expected.erase(at, at + 2);
    }
    EXPECT_EQ(seen.sent, expected);
  }
}
