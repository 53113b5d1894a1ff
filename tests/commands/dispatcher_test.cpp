/*
 * Checks how a command name and its JSON arguments become a C++ function call and then a reply
 * text. The fixture registers small local functions in a command table, each with the JSON keys
 * its parameters are read from, and puts a dispatcher over that table. One test runs a list of
 * calls through invoke and compares the whole reply; two use dispatch with a callback; one holds
 * two handlers on a shared latch to show that calls overlap. The last two leave the fixture aside
 * and check the name list and the table from build_command_table.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

#include "models/design_records.hpp"
#include "support/app_fixture.hpp"

namespace kavrin::commands {
namespace {

// Stand-ins for managers, registered by type like the real ones.
struct FakeDb {
  // Counts the calls that got as far as execute_query, the one handler that raises it. Atomic, so
  // the count holds whichever thread a handler runs on.
  std::atomic<int> statements{0};
};
// The fixture never puts this type into the app state, so a command that asks for it fails at that
// parameter.
struct FakeConfig {};

// Echoes its arguments, so the reply shows what the dispatcher read. An optional that came in
// empty is written as null, which makes a missing key and an explicit null look alike in the
// answer.
Result<Json> execute_query(std::string id, std::string query, OptText table_name, OptText database, OptText schema,
                           OptText exec_id, Managed<FakeDb> db) {
  ++db->statements;
  return Json{{"id", id},         {"query", query},   {"tableName", table_name ? Json(*table_name) : Json()},
              {"database", database ? Json(*database) : Json()}, {"schema", schema ? Json(*schema) : Json()},
              {"execId", exec_id ? Json(*exec_id) : Json()}};
}

// A Status carries no value; its success is answered as the JSON text null.
Status disconnect(std::string, Managed<FakeDb>) { return {}; }

// Fails on each call, so the answer "Not connected" proves that the arguments were all accepted
// and the handler was entered.
Result<RowEditResult> update_row(std::string, std::string, JsonObject, std::string, Json, OptText, OptText,
                                 Managed<FakeDb>) {
  return make_error("Not connected");
}

// The two optional uint64_t parameters are here for the number checks: -1 and 1.5 must be refused
// while null and a missing key both pass.
Status save_snapshot(app::AppHandle, std::string, std::string, OptText, OptText, std::string,
                     std::optional<uint64_t>, std::optional<uint64_t>) {
  return {};
}

Status save_connection(ConnectionConfig, Managed<FakeConfig>) { return {}; }

// The first word of the result tells whether old_definition arrived: CREATE for null or a missing
// key, ALTER for a definition.
Result<std::string> generate_table_sql(std::string, std::optional<TableDefinition> old_definition,
                                       TableDefinition new_definition, Managed<FakeDb>) {
  return std::string(old_definition ? "ALTER " : "CREATE ") + new_definition.name;
}

Status open_export_multi(app::AppHandle, std::string, std::vector<std::string>, OptText, OptText) { return {}; }

// The execId "throw" makes the handler leave by an exception instead of an error result; the
// dispatcher has to turn that into a "Task error: " reply.
Result<bool> cancel_query(std::string exec_id, Managed<FakeDb>) {
  if (exec_id == "throw") throw std::runtime_error("library exception");
  return false;
}

// Must point to a live latch before read_snapshot is called, since the handler uses it without a
// check. It is a global because a handler registered as a template argument has no object to keep
// it in.
std::latch* both_running = nullptr;
Result<std::string> read_snapshot(std::string path) {
  // Counts the latch down and blocks until it reaches zero. With a latch of 2, a single call on
  // its own would never return.
  both_running->arrive_and_wait();
  return path;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    auto table = std::make_shared<CommandTable>();
    // Keys pair with the handler's parameters by position, so their order must follow the
    // signature. The last one names a piece of app state, not a JSON key: a call without
    // "dbManager" still succeeds, and the name shows up in the error when the state is absent.
    table->add<&execute_query>("execute_query", "id", "query", "tableName", "database", "schema", "execId",
                               "dbManager");
    table->add<&disconnect>("disconnect", "id", "dbManager");
    table->add<&update_row>("update_row", "id", "tableName", "pks", "column", "value", "catalog", "schema",
                            "dbManager");
    table->add<&save_snapshot>("save_snapshot", "appHandle", "tabId", "connectionId", "database", "schema",
                               "content", "limit", "limitDays");
    table->add<&save_connection>("save_connection", "config", "configManager");
    table->add<&generate_table_sql>("generate_table_sql", "id", "oldDefinition", "newDefinition", "dbManager");
    table->add<&open_export_multi>("open_export_multi", "app", "connectionId", "sourceTables", "catalog", "schema");
    table->add<&cancel_query>("cancel_query", "execId", "dbManager");
    table->add<&read_snapshot>("read_snapshot", "path");
    app.state.manage(db);
    dispatcher = std::make_unique<CommandDispatcher>(table, app.handle);
  }

  // Folds both outcomes into one string, so a table row can hold the whole expectation. The text
  // after "ok " is JSON: a returned string keeps its quotes, as in ok "CREATE t".
  std::string answer(std::string_view name, std::string_view args) {
    auto reply = dispatcher->invoke(name, Json::parse(args));
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the state and the app
  // whose handle it was given.
  testing::AppFixture app;
  std::shared_ptr<FakeDb> db = std::make_shared<FakeDb>();
  std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(DispatcherTest, AnswersAndRejectionTexts) {
  const std::string td = R"({"name":"t","columns":[]})";
  struct Case {
    const char* name;
    std::string args;
    std::string expected;
  };
  // The first failing parameter decides the text. save_connection shows it: its state is missing
  // in all three rows, yet the two with a bad config report the config, 70000 being above the u16
  // limit of 65535. A key that may hold null must still be present, hence the two update_row rows
  // about "value". open_security is no command name at all, while connect is one that this table
  // has no handler for, so their texts differ. A definition may also come as an array of its
  // fields in order.
  const Case cases[] = {
      {"open_security", "{}", "err Command open_security not found"},
      {"Execute_Query", R"({"id":"c1","query":"x"})", "err Command Execute_Query not found"},
      {"execute_query", R"({"id":"c1"})",
       "err invalid args `query` for command `execute_query`: command execute_query missing required key query"},
      {"execute_query", R"({"query":"x"})",
       "err invalid args `id` for command `execute_query`: command execute_query missing required key id"},
      {"execute_query", R"({"id":"c1","query":"q"})",
       R"(ok {"id":"c1","query":"q","tableName":null,"database":null,"schema":null,"execId":null})"},
      {"execute_query", R"({"id":"c1","query":"q","execId":null,"schema":"s"})",
       R"(ok {"id":"c1","query":"q","tableName":null,"database":null,"schema":"s","execId":null})"},
      {"execute_query", R"({"id":"c1","query":"q","execId":7})",
       "err invalid args `execId` for command `execute_query`: invalid type: integer `7`, expected a string"},
      {"execute_query", R"([1,2])",
       "err invalid args `id` for command `execute_query`: command execute_query missing required key id"},
      {"disconnect", R"({"id":5})",
       "err invalid args `id` for command `disconnect`: invalid type: integer `5`, expected a string"},
      {"disconnect", R"({"id":null})",
       "err invalid args `id` for command `disconnect`: invalid type: null, expected a string"},
      {"disconnect", R"({"id":"x","extra":1})", "ok null"},
      {"update_row", R"({"id":"nope","tableName":"t","pks":[],"column":"c","value":1})",
       "err invalid args `pks` for command `update_row`: invalid type: sequence, expected a map"},
      {"update_row", R"({"id":"nope","tableName":"t","pks":null,"column":"c","value":1})",
       "err invalid args `pks` for command `update_row`: invalid type: null, expected a map"},
      {"update_row", R"({"id":"nope","tableName":"t","pks":{"id":1},"column":"c"})",
       "err invalid args `value` for command `update_row`: command update_row missing required key value"},
      {"update_row", R"({"id":"nope","tableName":"t","pks":{"id":1},"column":"c","value":null})",
       "err Not connected"},
      {"save_snapshot", R"({"tabId":"t","connectionId":"c","content":"x","limit":-1})",
       "err invalid args `limit` for command `save_snapshot`: invalid value: integer `-1`, expected u64"},
      {"save_snapshot", R"({"tabId":"t","connectionId":"c","content":"x","limit":1.5})",
       "err invalid args `limit` for command `save_snapshot`: invalid type: floating point `1.5`, expected u64"},
      {"save_snapshot", R"({"tabId":"t","connectionId":"c","content":"x","limit":null,"limitDays":3})", "ok null"},
      {"save_connection", R"({"config":{"id":"a","name":"n","dbType":"sqlite","port":0,"user":""}})",
       "err invalid args `config` for command `save_connection`: missing field `host`"},
      {"save_connection", R"({"config":{"id":"a","name":"n","dbType":"sqlite","host":"h","port":70000,"user":""}})",
       "err invalid args `config` for command `save_connection`: invalid value: integer `70000`, expected u16"},
      {"save_connection", R"({"config":{"id":"a","name":"n","dbType":"sqlite","host":"h","port":1,"user":""}})",
       "err state not managed for field `configManager` on command `save_connection`"},
      {"generate_table_sql", R"({"id":"c","oldDefinition":null,"newDefinition":)" + td + "}", R"(ok "CREATE t")"},
      {"generate_table_sql", R"({"id":"c","oldDefinition":)" + td + R"(,"newDefinition":)" + td + "}",
       R"(ok "ALTER t")"},
      {"generate_table_sql", R"({"id":"c","newDefinition":["t",[],null,null,null,null]})", R"(ok "CREATE t")"},
      {"open_export_multi", R"({"connectionId":"c","sourceTables":["a",1]})",
       "err invalid args `sourceTables` for command `open_export_multi`: invalid type: integer `1`, expected a "
       "string"},
      {"cancel_query", R"({"execId":"throw"})", "err Task error: library exception"},
      {"connect", R"({"config":{}})", "err Command connect is not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(answer(c.name, c.args), c.expected);
  }
  // Only the calls whose arguments were all read reached a handler.
  EXPECT_EQ(db->statements.load(), 2);
}

// The third field of the Invocation marks the payload as bytes. dispatch still returns true,
// because the command exists; the refusal comes through the callback like any other reply.
TEST_F(DispatcherTest, BytesPayloadIsRefusedAtTheFirstJsonKey) {
  std::promise<Reply> answer;
  Invocation call{"disconnect", Json::object(), true, "main", [&](Reply r) { answer.set_value(std::move(r)); }};
  ASSERT_TRUE(dispatcher->dispatch(std::move(call)));
  // Blocks until the callback has fulfilled the promise, so the test doesn't depend on which
  // thread answers.
  auto reply = answer.get_future().get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "invalid args `id` for command `disconnect`: command disconnect expected a value for key id but the IPC "
            "call used a bytes payload");
}

// A false return means the caller keeps the call: the callback must stay untouched, or the call
// could be answered twice.
TEST_F(DispatcherTest, UnknownNameIsNotHandledAndNothingRuns) {
  bool resolved = false;
  EXPECT_FALSE(dispatcher->dispatch(Invocation{"open_security", Json::object(), false, "main",
                                               [&](Reply) { resolved = true; }}));
  EXPECT_FALSE(resolved);
}

TEST_F(DispatcherTest, CallsRunAtTheSameTimeAndAnswerEach) {
  // Each handler waits until the other has started: both must run at once.
  std::latch latch(2);
  // Set before either thread starts, since both handlers read the pointer.
  both_running = &latch;
  auto first = std::async(std::launch::async, [&] { return dispatcher->invoke("read_snapshot", {{"path", "a"}}); });
  auto second = std::async(std::launch::async, [&] { return dispatcher->invoke("read_snapshot", {{"path", "b"}}); });
  // If calls ran one after the other, the first handler would wait for a second that never starts.
  // The time limit turns that into a failed assertion.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get().value(), R"("a")");
  EXPECT_EQ(second.get().value(), R"("b")");
}

// The set drops duplicates, so a name listed twice would make the size fall below 58. Adding or
// removing a command means changing this number. The lookup wants the exact text: "connect " with
// a trailing space is no name.
TEST(CommandNames, FiftyEightDistinctNames) {
  std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 58u);
  EXPECT_TRUE(is_command_name("get_query_history_for_tab"));
  EXPECT_FALSE(is_command_name("open_security"));
  EXPECT_FALSE(is_command_name("connect "));
}

TEST(CommandTableBuilt, EveryCommandNameHasOneHandlerAndNoHandlerIsUnnamed) {
  // Registration aborts on a name outside the list, so a table as large as the
  // list with every name in it holds exactly the listed commands.
  CommandTable table = build_command_table();
  for (auto name : kCommandNames) EXPECT_NE(table.find(name), nullptr) << name << " has no handler";
  EXPECT_EQ(table.size(), kCommandNames.size());
}

}  // namespace
}  // namespace kavrin::commands
