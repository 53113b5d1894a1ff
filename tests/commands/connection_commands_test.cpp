// The connection, query, catalog and DDL commands through the dispatcher,
// over a real SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "db_manager/db_manager.hpp"
#include "fakes/mongo_server.hpp"
#include "support/app_fixture.hpp"

namespace kavrin::commands {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory and registry. make_file() prepares a database under a separate
// id and closes it again, so the tests begin with no open connection and choose their own ids.
class ConnectionCommandsTest : public ::testing::Test {
 protected:
  ConnectionCommandsTest() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/kavrin-commands-XXXXXX";
    dir = mkdtemp(dir_template);
    app.state.manage(db);
    dispatcher = std::make_unique<CommandDispatcher>(std::make_shared<CommandTable>(build_command_table()),
                                                     app.handle);
  }
  // This body runs before the members are destroyed, so the registry may still hold open database
  // files. POSIX allows removing them while they are open.
  ~ConnectionCommandsTest() override { std::filesystem::remove_all(dir); }

  std::string answer(std::string_view name, const Json& args) {
    auto reply = dispatcher->invoke(name, args);
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  }

  // For SQLite the host field carries the file path; the port and user are filled with neutral
  // values.
  Json sqlite_config(const std::string& id, const std::string& path) {
    return {{"id", id}, {"name", "Local"}, {"dbType", "sqlite"}, {"host", path}, {"port", 0}, {"user", ""}};
  }

  // Creates a database file with one table.
  std::string make_file(const std::string& name) {
    std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
    Json setup = {{"config", sqlite_config("setup", path)}};
    EXPECT_EQ(answer("connect", setup), R"j(ok {"serverVersion":"Local"})j");
    EXPECT_EQ(answer("execute_query", {{"id", "setup"}, {"query", "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)"}})
                  .substr(0, 2),
              "ok");
    // Closing the "setup" id keeps it out of the registry that the tests examine afterwards.
    answer("disconnect", {{"id", "setup"}});
    return path;
  }

  std::string dir;
  testing::AppFixture app;
  std::shared_ptr<DbManager> db = std::make_shared<DbManager>();
  std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(ConnectionCommandsTest, ConnectQueryEditAndDisconnect) {
  std::string path = make_file("a.db");
  ASSERT_EQ(answer("connect", {{"config", sqlite_config("c1", path)}}), R"j(ok {"serverVersion":"Local"})j");
  EXPECT_EQ(answer("insert_row", {{"id", "c1"}, {"tableName", "users"}, {"data", {{"id", 1}, {"name", "Ann"}}}}),
            R"j(ok {"affectedRows":1,"query":"INSERT INTO `users` (`id`, `name`) VALUES ('1', 'Ann')"})j");
  // The quote in the value is doubled inside the statement, O'Hara becoming 'O''Hara', and the
  // SELECT below returns it with a single quote again.
  EXPECT_EQ(answer("update_row", {{"id", "c1"}, {"tableName", "users"}, {"pks", {{"id", 1}}}, {"column", "name"},
                                  {"value", "O'Hara"}}),
            R"j(ok {"affectedRows":1,"query":"UPDATE `users` SET `name` = 'O''Hara' WHERE `id` = '1'"})j");
  std::string rows = answer("execute_query", {{"id", "c1"}, {"query", "SELECT * FROM users"}, {"execId", "e"}});
  // The id was written as the text '1' but comes back as the number 1, since the INTEGER column
  // converts it.
  EXPECT_NE(rows.find(R"j("rows":[{"id":1,"name":"O'Hara"}])j"), std::string::npos) << rows;
  // The reply to a plain SELECT also names the table and its key columns, the values update_row
  // takes as tableName and as the keys of pks.
  EXPECT_NE(rows.find(R"j("primaryKeys":["id"],"tableName":"users"})j"), std::string::npos) << rows;

  EXPECT_EQ(answer("update_row", {{"id", "c1"}, {"tableName", "users"}, {"pks", Json::object()}, {"column", "name"},
                                  {"value", nullptr}})
                .rfind("err Cannot update a row without its primary key values", 0),
            0u);
  std::string def = answer("get_table_definition", {{"id", "c1"}, {"tableName", "users"}});
  EXPECT_EQ(def.rfind(R"j(ok {"name":"users","columns":[{"name":"id")j", 0), 0u) << def;
  EXPECT_EQ(answer("get_table_indexes", {{"id", "c1"}, {"tableName", "users"}}).substr(0, 2), "ok");
  EXPECT_EQ(answer("generate_table_sql", {{"id", "c1"}, {"newDefinition", {{"name", "t2"}, {"columns", Json::array()}}}})
                .substr(0, 2),
            "ok");

  EXPECT_EQ(answer("disconnect", {{"id", "c1"}}), "ok null");
  // Disconnecting an id that is already closed succeeds as well, so callers need not check first.
  EXPECT_EQ(answer("disconnect", {{"id", "c1"}}), "ok null");
  EXPECT_EQ(answer("get_table_list", {{"id", "c1"}}), "err Not connected");
  // A malformed argument is reported before the connection is looked up.
  EXPECT_EQ(answer("insert_row", {{"id", "c1"}, {"tableName", "users"}, {"data", Json::array()}}),
            "err invalid args `data` for command `insert_row`: invalid type: sequence, expected a map");
}

TEST_F(ConnectionCommandsTest, TestConnectionLeavesTheRegistryAlone) {
  std::string path = make_file("b.db");
  ASSERT_EQ(answer("connect", {{"config", sqlite_config("c1", path)}}).substr(0, 2), "ok");
  // The test deliberately uses the id of the open connection, so a failed attempt that replaced or
  // closed c1 would be noticed below. It must not create the missing file either.
  EXPECT_EQ(answer("test_connection", {{"config", sqlite_config("c1", dir + "/missing.db")}}).substr(0, 3), "err");
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing.db"));
  // An empty id is enough for a test because the connection is not registered under it.
  EXPECT_EQ(answer("test_connection", {{"config", sqlite_config("", path)}}), R"j(ok {"serverVersion":"Local"})j");
  EXPECT_TRUE(db->is_connected("c1"));
  EXPECT_FALSE(db->is_connected(""));
  Json oracle = sqlite_config("o", "h");
  oracle["dbType"] = "oracle";
  EXPECT_EQ(answer("connect", {{"config", oracle}}),
            "err Oracle support is not enabled in this build. Please install OCI libraries and compile with "
            "--features oracle");
}

TEST_F(ConnectionCommandsTest, CancelAndExportStash) {
  std::string path = make_file("c.db");
  ASSERT_EQ(answer("connect", {{"config", sqlite_config("c1", path)}}).substr(0, 2), "ok");
  // execute_query blocks until the query ends, so it needs a thread of its own. Counting to
  // 1000000000 takes long enough for the cancel to arrive while it is running.
  auto slow = std::async(std::launch::async, [&] {
    return answer("execute_query",
                  {{"id", "c1"},
                   {"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000000000) "
                             "SELECT count(*) FROM c"},
                   {"execId", "run-1"}});
  });
  std::string cancelled = "ok false";
  // The cancel may come before the query is registered under its execId and then answers false.
  // The loop tries again about every millisecond, at most 3000 times, until one attempt finds it.
  for (int i = 0; i < 3000 && cancelled == "ok false"; ++i) {
    cancelled = answer("cancel_query", {{"execId", "run-1"}});
    if (cancelled == "ok false") std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(cancelled, "ok true");
  // Being told true is not enough: the running statement has to stop soon after, well before it
  // could finish counting.
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slow.get(), "err Query cancelled by user");
  // Once the query has ended its execId is forgotten, so cancelling it again finds nothing.
  EXPECT_EQ(answer("cancel_query", {{"execId", "run-1"}}), "ok false");

  EXPECT_EQ(answer("get_stashed_export_info", Json::object()), "ok null");
  // The additional query field is accepted and ignored, while leaving out a required one such as
  // rows, as done below, is an error that names the field.
  Json data = {{"columns", {"id", "name"}}, {"columnTypes", {"INTEGER", "TEXT"}}, {"rows", Json::array()},
               {"affectedRows", 0}, {"executionTimeMs", 1}, {"primaryKeys", Json::array()}, {"query", "ignored"}};
  EXPECT_EQ(answer("set_export_data", {{"data", data}}), "ok null");
  // Only the column names are returned, not the types or rows stashed with them.
  EXPECT_EQ(answer("get_stashed_export_info", Json::object()), R"j(ok ["id","name"])j");
  data.erase("rows");
  EXPECT_EQ(answer("set_export_data", {{"data", data}}),
            "err invalid args `data` for command `set_export_data`: missing field `rows`");
}

TEST_F(ConnectionCommandsTest, AMongoTestReachesTheServerWhileAConnectDoesNot) {
  auto mongo = [](uint16_t port) {
    return Json{{"id", "m1"}, {"name", "Docs"}, {"dbType", "mongoDB"}, {"host", "127.0.0.1"}, {"port", port},
                {"user", ""}};
  };
  // Declared outside the block so that the port number survives the server. Once the block ends
  // the server is gone, and the same address serves as one where nobody answers.
  uint16_t gone_port = 0;
  {
    testing::FakeMongoServer server;
    EXPECT_EQ(answer("test_connection", {{"config", mongo(server.port())}}), R"j(ok {"serverVersion":"Unknown"})j");
    gone_port = server.port();
  }
  std::string down = answer("test_connection", {{"config", mongo(gone_port)}});
  // Only the telling part of the driver's message is searched for, as the full text may vary.
  EXPECT_TRUE(down.starts_with("err ") && down.find("No suitable servers") != std::string::npos) << down;
  EXPECT_FALSE(db->is_connected("m1"));
  // Connecting makes no round trip: the first operation is what fails.
  EXPECT_EQ(answer("connect", {{"config", mongo(gone_port)}}), R"j(ok {"serverVersion":"Unknown"})j");
}

}  // namespace
}  // namespace kavrin::commands
