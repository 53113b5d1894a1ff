// The saved-connection, settings and script commands, and get_objects with
// its automatic connect, through the dispatcher over real files and a real
// SQLite database.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "db_manager/db_manager.hpp"
#include "platform/credentials/in_memory_credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/script_manager.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::commands {
namespace {

using kavrin::testing::slurp;
using kavrin::testing::spit;
namespace stdfs = std::filesystem;

// Each test gets its own temporary folder for the files, while secrets go to a credential store in
// memory. Since the fixture holds the same store as the managers, a test can look into it or make
// it fail.
class WorkspaceCommandsTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the dispatcher already exists when the managers
  // are registered; that works because they are looked up when a command is invoked. The last two
  // managers are given no path here: the tests find connections.json beside settings.json, and
  // scripts under the data folder from the settings.
  WorkspaceCommandsTest() {
    app.state.manage(settings);
    app.state.manage(db);
    app.state.manage(std::make_shared<ConfigManager>(store));
    app.state.manage(std::make_shared<ScriptManager>());
  }

  // A good reply starts with the three characters "ok ", which is why tests cut the JSON out with
  // substr(3).
  std::string answer(std::string_view name, const Json& args = Json::object()) {
    auto reply = dispatcher.invoke(name, args);
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  }

  // With no password given the key is still written, as null, the form a connection without a
  // password has.
  static Json config(const std::string& id, const std::string& name, Json password = nullptr) {
    return {{"id", id}, {"name", name}, {"dbType", "postgreSQL"}, {"host", "h"}, {"port", 5432}, {"user", "u"},
            {"password", password}};
  }

  // For SQLite the host holds the path of the database file. Port and user mean nothing there but
  // are still filled in, as a record without its port cannot be read.
  Json sqlite_config(const std::string& id) {
    return {{"id", id}, {"name", "Local"}, {"dbType", "sqlite"}, {"host", (folder / "shop.db").string()},
            {"port", 0}, {"user", ""}};
  }

  // The names of the saved connections, in file order.
  std::string saved_names() {
    // Read straight from the file and not through get_connections, so it shows what was written
    // and in which order. Each name is followed by a space, the last one too: "A2 B1 C1 ".
    std::string names;
    for (const auto& c : Json::parse(slurp(connections_file))) names += c["name"].get<std::string>() + " ";
    return names;
  }

  testing::TempDir folder;
  // Derived from folder, which must therefore be declared first; the settings path below depends
  // on it in the same way.
  stdfs::path connections_file = folder / "connections.json";
  std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<SettingsManager> settings = std::make_shared<SettingsManager>(folder / "settings.json", store);
  std::shared_ptr<DbManager> db = std::make_shared<DbManager>();
  testing::AppFixture app;
  CommandDispatcher dispatcher{std::make_shared<CommandTable>(build_command_table()), app.handle};
};

TEST_F(WorkspaceCommandsTest, SaveConnectionAppendsOrReplacesTheFirstInPlace) {
  EXPECT_EQ(answer("get_connections"), "ok []");
  // Listing with no file gives an empty list and does not create one.
  EXPECT_FALSE(stdfs::exists(connections_file));
  EXPECT_EQ(answer("save_connection", {{"config", config("a", "A1", "pw-a")}}), "ok null");
  EXPECT_EQ(answer("save_connection", {{"config", config("b", "B1")}}), "ok null");
  EXPECT_EQ(answer("save_connection", {{"config", config("c", "C1")}}), "ok null");
  EXPECT_EQ(answer("save_connection", {{"config", config("a", "A2", "pw-a2")}}), "ok null");
  EXPECT_EQ(saved_names(), "A2 B1 C1 ");
  // "pw-a" is also the start of "pw-a2", so this one search covers both the first password and its
  // replacement.
  EXPECT_EQ(slurp(connections_file).find("pw-a"), std::string::npos);
  EXPECT_EQ(store->get(CredentialKey::connection_password("a"))->value_or("?"), "pw-a2");

  // A file that holds an id twice: only the first is replaced.
  auto twice = Json::parse(slurp(connections_file));
  // Written into the file by hand because save_connection would replace the first record instead
  // of adding a second with the same id.
  twice.push_back(config("a", "A3"));
  spit(connections_file, twice.dump());
  EXPECT_EQ(answer("save_connection", {{"config", config("a", "A4", "pw-a4")}}), "ok null");
  // A4 took the place of A2 at the front, and the later duplicate A3 was left alone.
  EXPECT_EQ(saved_names(), "A4 B1 C1 A3 ");

  // The pages connect with what they listed, so the list carries the password.
  auto listed = Json::parse(answer("get_connections").substr(3));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["password"], "pw-a4");
  // B1 was saved without a password, and the list says so with null instead of leaving the key out
  // or giving an empty text.
  EXPECT_EQ(listed[1]["password"], nullptr);
  EXPECT_EQ(listed[3]["password"], "pw-a4");  // one credential entry per id
}

TEST_F(WorkspaceCommandsTest, DeleteConnectionRemovesEveryRecordOfTheIdAndAlwaysWrites) {
  EXPECT_EQ(answer("delete_connection", {{"id", "nobody"}}), "ok null");
  // Deleting an unknown id when there is no file yet still creates one, holding an empty list.
  EXPECT_EQ(slurp(connections_file), "[]");
  spit(connections_file, Json::array({config("a", "A1"), config("b", "B1"), config("a", "A2")}).dump());
  EXPECT_EQ(answer("delete_connection", {{"id", "a"}}), "ok null");
  EXPECT_EQ(saved_names(), "B1 ");
  // Taken after a delete, so the text already has the layout the command writes; deleting an
  // unknown id must then reproduce it byte for byte.
  const std::string before = slurp(connections_file);
  EXPECT_EQ(answer("delete_connection", {{"id", "zz"}}), "ok null");
  EXPECT_EQ(slurp(connections_file), before);
}

TEST_F(WorkspaceCommandsTest, AnUnreadableConnectionsFileStopsEveryConnectionCommand) {
  // Valid JSON whose only record lacks its port, so the failure comes from reading the fields and
  // not from the syntax.
  const std::string broken = R"([{"id":"a","name":"A","dbType":"mySQL","host":"h","user":"u"}])";
  spit(connections_file, broken);
  const std::string get = answer("get_connections");
  // rfind with position 0 tests for a prefix; the rest of the reader's message is left open.
  EXPECT_EQ(get.rfind("err missing field `port`", 0), 0u) << get;
  EXPECT_EQ(answer("save_connection", {{"config", config("b", "B")}}), get);
  EXPECT_EQ(answer("delete_connection", {{"id", "a"}}), get);
  // Saving and deleting both read the whole file first and stop on its error. Going on with an
  // empty list would overwrite records that are merely unreadable.
  EXPECT_EQ(slurp(connections_file), broken);
}

TEST_F(WorkspaceCommandsTest, ALockedCredentialStoreFailsWithoutShowingAnySecret) {
  // Saved while the store still works, so that the listing in the loop has a stored password to
  // ask for.
  EXPECT_EQ(answer("save_connection", {{"config", config("a", "A", "pw-very-secret")}}), "ok null");
  store->fail_reads(true);
  store->fail_writes(true);
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"get_connections", Json::object()},
           {"save_connection", {{"config", config("b", "B", "pw-other-secret")}}},
           {"get_app_settings", Json::object()},
           {"update_app_settings", {{"settings", {{"cloudApiKey", "sk-secret"}}}}},
       }) {
    const std::string reply = answer(name, args);
    // The whole reply must equal the store's fixed text, which rules out a password or key
    // appearing anywhere in it.
    EXPECT_EQ(reply, std::string("err ") + std::string(InMemoryCredentialStore::kUnavailable)) << name;
  }
  // The failed save of "b" left no record behind, so a connection whose password could not be
  // stored does not show up in the file.
  EXPECT_EQ(saved_names(), "A ");
}

TEST_F(WorkspaceCommandsTest, SettingsAreReadAndWrittenWholeWithTheKeyInTheCredentialStore) {
  // No settings file exists yet: the optional texts come back as null, while the history limits
  // and switches have real default values.
  const std::string defaults = answer("get_app_settings");
  EXPECT_EQ(defaults,
            R"(ok {"appDataPath":null,"schemaCacheTtl":null,"aiMode":null,"ollamaUrl":null,"ollamaModel":null,)"
            R"("cloudProvider":null,"cloudApiKey":null,"cloudModel":null,"cloudBaseUrl":null,)"
            R"("aiExcludePatterns":null,"oracleLibDir":null,"historyMaxTotal":1000,"historyMaxPerConnection":100,)"
            R"("historyMaxLifetimeDays":30,"historyMaxLifetimeHours":0,"historyMaxLifetimeMinutes":0,)"
            R"("enableHistoryRetentionTotal":true,"enableHistoryRetentionPerConnection":false,)"
            R"("enableHistoryRetentionLifetime":false})");

  // A record that lacks keys writes null for them.
  EXPECT_EQ(answer("update_app_settings", {{"settings", {{"aiMode", "cloud"}, {"cloudApiKey", "sk-1"}}}}), "ok null");
  const std::string file = slurp(folder / "settings.json");
  // The default of 1000 is not filled in for a key the record lacks. An update replaces the whole
  // record, so a caller has to send every setting it wants to keep.
  EXPECT_NE(file.find(R"("historyMaxTotal": null)"), std::string::npos) << file;
  // The file keeps the field as null; the value returned by get_app_settings further down is put
  // back from the credential store.
  EXPECT_NE(file.find(R"("cloudApiKey": null)"), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-1"), std::string::npos);
  const std::string read = answer("get_app_settings");
  EXPECT_NE(read.find(R"("aiMode":"cloud")"), std::string::npos) << read;
  EXPECT_NE(read.find(R"("cloudApiKey":"sk-1")"), std::string::npos) << read;

  // A negative number, a fraction, a number sent as text, and null in place of the record. Only
  // the start of each message is fixed, since the reason after it differs.
  const std::pair<Json, const char*> refused[] = {
      {{{"schemaCacheTtl", -1}}, "invalid args `settings` for command `update_app_settings`: "},
      {{{"historyMaxTotal", 1.5}}, "invalid args `settings` for command `update_app_settings`: "},
      {{{"historyMaxTotal", "10"}}, "invalid args `settings` for command `update_app_settings`: "},
      {nullptr, "invalid args `settings` for command `update_app_settings`: "},
  };
  for (const auto& [record, prefix] : refused) {
    const std::string reply = answer("update_app_settings", {{"settings", record}});
    EXPECT_EQ(reply.rfind(std::string("err ") + prefix, 0), 0u) << reply;
  }
  // Unchanged from the good update above, so a refused record is turned away before anything is
  // written.
  EXPECT_EQ(slurp(folder / "settings.json"), file);
}

TEST_F(WorkspaceCommandsTest, ScriptsAreSavedListedAndReadInTheDataFolderOfTheMoment) {
  testing::TempDir elsewhere;
  // Moves the data folder while the managers are already running; the commands below must use the
  // new one without being set up again.
  EXPECT_EQ(answer("update_app_settings", {{"settings", {{"appDataPath", elsewhere.path().string()}}}}), "ok null");

  const std::string saved = answer(
      "save_script", {{"connectionId", "c1"}, {"name", "report"}, {"content", "select 1;\n"}, {"database", "shop"},
                      {"schema", nullptr}});
  // Checked before the parse, because the text of an error is not JSON.
  ASSERT_EQ(saved.rfind("ok {", 0), 0u) << saved;
  const Json info = Json::parse(saved.substr(3));
  // The path is built from the data folder, "scripts", the connection id and the database. A null
  // schema adds no folder level, and the name "report" gets its .sql ending.
  const std::string path = (elsewhere.path() / "scripts" / "c1" / "shop" / "report.sql").string();
  EXPECT_EQ(info["name"], "report.sql");
  EXPECT_EQ(info["path"], path);
  EXPECT_EQ(info["database"], "shop");
  EXPECT_EQ(info["schema"], nullptr);
  // Two fields more than the four checked above; the count catches one that is added or lost.
  EXPECT_EQ(info.size(), 6u);

  const std::string listed = answer("list_scripts", {{"connectionId", "c1"}});
  // Compares raw text, so the listing must give the same fields with the same values as the save
  // did, in the same form. No database is named here, yet the script in the shop folder is found.
  EXPECT_EQ(listed, "ok [" + info.dump() + "]");
  EXPECT_EQ(answer("list_scripts", {{"connectionId", "c1"}, {"database", "shop"}, {"schema", nullptr}}), listed);
  EXPECT_EQ(answer("read_script", {{"connectionId", "c1"}, {"name", path}}), "ok \"select 1;\\n\"");
  // A bare file name is enough, even though the script lies in a database subfolder that the call
  // does not mention.
  EXPECT_EQ(answer("read_script", {{"connectionId", "c1"}, {"name", "report.sql"}}), "ok \"select 1;\\n\"");
  // The file exists, but under the folder of c1. A full path is accepted only inside the folder of
  // the connection it is asked for.
  EXPECT_EQ(answer("read_script", {{"connectionId", "c2"}, {"name", path}}),
            "err Script path is outside the connection's scripts folder");
  EXPECT_EQ(answer("read_script", {{"connectionId", "c1"}, {"name", "other.sql"}}), "err Script not found");
  EXPECT_FALSE(stdfs::exists(folder / "scripts"));
}

TEST_F(WorkspaceCommandsTest, ScriptArgumentsAndPathValuesAreCheckedBeforeAnyFileIsMade) {
  // Used as a folder name, this value would climb out of the connection's scripts folder, so it is
  // refused and not cleaned up.
  const std::string bad_database = answer(
      "save_script", {{"connectionId", "c1"}, {"name", "r"}, {"content", "x"}, {"database", "../../etc"}});
  EXPECT_EQ(bad_database.rfind("err Invalid database \"../../etc\"", 0), 0u) << bad_database;
  // Appending an absolute path to a std::filesystem path drops everything before it, so a name
  // such as /tmp/x has to be refused before the path is built.
  const std::string bad_name =
      answer("save_script", {{"connectionId", "c1"}, {"name", "/tmp/x"}, {"content", "x"}});
  EXPECT_EQ(bad_name.rfind("err Invalid script name", 0), 0u) << bad_name;
  // As a folder under scripts, ".." would be the data folder itself.
  EXPECT_EQ(answer("list_scripts", {{"connectionId", ".."}}).rfind("err Invalid connection id", 0), 0u);
  EXPECT_FALSE(stdfs::exists(folder / "scripts"));

  const std::string missing = answer("save_script", {{"connectionId", "c1"}, {"content", "x"}});
  EXPECT_EQ(missing, "err invalid args `name` for command `save_script`: command save_script missing required key name");
  // The key is present but holds a number, which gives the same opening words as a missing key and
  // then a different reason.
  const std::string wrong = answer("list_scripts", {{"connectionId", 7}});
  EXPECT_EQ(wrong.rfind("err invalid args `connectionId` for command `list_scripts`: ", 0), 0u) << wrong;
}

TEST_F(WorkspaceCommandsTest, GetObjectsConnectsASavedConnectionOnTheWay) {
  // SQLite takes an empty file as a new, empty database, so the path exists before the first
  // connect.
  spit(folder / "shop.db", "");
  // Connects from a config that is passed in and never saved, only to create the table that the
  // listing must find later.
  ASSERT_EQ(answer("connect", {{"config", sqlite_config("setup")}}), R"(ok {"serverVersion":"Local"})");
  ASSERT_EQ(answer("execute_query", {{"id", "setup"}, {"query", "CREATE TABLE users (id INTEGER PRIMARY KEY)"}})
                .substr(0, 2),
            "ok");
  answer("disconnect", {{"id", "setup"}});

  // There is no saved record for this id yet, so there is nothing to connect with.
  EXPECT_EQ(answer("get_objects", {{"id", "saved"}}), "err Not connected");
  ASSERT_EQ(answer("save_connection", {{"config", sqlite_config("saved")}}), "ok null");
  const std::string objects = answer("get_objects", {{"id", "saved"}});
  EXPECT_EQ(objects.rfind("ok [", 0), 0u) << objects;
  EXPECT_NE(objects.find("users"), std::string::npos) << objects;
  // The connection made on the way stays open under the saved id, so it does not serve just the
  // one listing.
  EXPECT_TRUE(db->is_connected("saved"));

  // A saved connection whose connect fails: the listing's text, not the connect's.
  Json refused = sqlite_config("refused");
  // The host is still the path of the SQLite file, so connecting to it as Oracle has to fail.
  refused["dbType"] = "oracle";
  ASSERT_EQ(answer("save_connection", {{"config", refused}}), "ok null");
  EXPECT_EQ(answer("get_objects", {{"id", "refused"}}), "err Not connected");

  // An open connection is listed without reading the saved ones.
  ASSERT_EQ(answer("connect", {{"config", sqlite_config("open")}}), R"(ok {"serverVersion":"Local"})");
  spit(connections_file, "not json");
  EXPECT_EQ(answer("get_objects", {{"id", "open"}}).rfind("ok [", 0), 0u);
  // This id is not open, so the saved connections must be read and the broken file shows. The
  // error is the same one get_connections gives, and is not hidden behind "Not connected".
  const std::string unreadable = answer("get_objects", {{"id", "closed"}});
  EXPECT_EQ(unreadable, answer("get_connections"));
  EXPECT_NE(unreadable, "err Not connected");
}

TEST_F(WorkspaceCommandsTest, AManagerThatIsNotRegisteredIsNamed) {
  // A second app with only the settings registered. The fixture's own dispatcher has every
  // manager, so it could not show this error.
  testing::AppFixture bare;
  bare.state.manage(settings);
  CommandDispatcher lone{std::make_shared<CommandTable>(build_command_table()), bare.handle};
  auto reply = lone.invoke("get_connections", Json::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "state not managed for field `configManager` on command `get_connections`");
}

}  // namespace
}  // namespace kavrin::commands
