// The schema-cache commands through the dispatcher, over a real SQLite
// connection and a cache in a temporary folder.
#include <gtest/gtest.h>

#include "support/store_commands_fixture.hpp"

namespace kavrin::commands {
namespace {

using testing::spit;

using SchemaCacheCommands = testing::StoreCommandsFixture;

TEST_F(SchemaCacheCommands, RefreshReadAndClear) {
  // An id without a cached listing is no error: reading gives null and clearing succeeds.
  EXPECT_EQ(answer("get_schema_cache", {{"id", "c1"}}), "ok null");
  EXPECT_EQ(answer("clear_schema_cache", {{"id", "c1"}}), "ok null");
  // A failed refresh leaves the cached listing as it was.
  ASSERT_TRUE(cache->set_cache("c9", "[]").ok());
  // c9 was never connected, so the refresh fails before it has a listing to store; the "[]" put
  // there by hand must survive.
  EXPECT_EQ(answer("refresh_schema_cache", {{"id", "c9"}}), "err Not connected");
  EXPECT_EQ(answer("get_schema_cache", {{"id", "c9"}}), R"(ok "[]")");

  const std::string file = (dir / "cached.db").string();
  // SQLite takes an empty file as a database without tables.
  spit(file, "");
  Json config = {{"id", "c1"}, {"name", "Local"}, {"dbType", "sqlite"}, {"host", file}, {"port", 0}, {"user", ""}};
  ASSERT_EQ(answer("connect", {{"config", config}}).substr(0, 2), "ok");
  ASSERT_EQ(answer("execute_query", {{"id", "c1"}, {"query", "CREATE TABLE users (id INTEGER)"}}).substr(0, 2), "ok");
  EXPECT_EQ(answer("refresh_schema_cache", {{"id", "c1"}}), "ok null");
  auto cached = answer("get_schema_cache", {{"id", "c1"}});
  ASSERT_EQ(cached.substr(0, 4), "ok \"");
  // Parsed twice because the listing is kept as text: the reply is a JSON string, and the content
  // of that string is the JSON array.
  auto listing = Json::parse(Json::parse(cached.substr(3)).get<std::string>());
  ASSERT_TRUE(listing.is_array());
  EXPECT_NE(listing.dump().find("users"), std::string::npos);
  answer("disconnect", {{"id", "c1"}});

  // Clearing works after the disconnect too, as the cache doesn't need an open connection.
  EXPECT_EQ(answer("clear_all_schema_cache"), "ok null");
  EXPECT_EQ(answer("get_schema_cache", {{"id", "c1"}}), "ok null");
}

// The cache is given a regular file where it needs a folder, so init cannot succeed. Its result is
// dropped on purpose: the commands themselves must report the state.
TEST(SchemaCacheCommandsClosed, AnswerNotInitialized) {
  testing::TempDir dir;
  testing::AppFixture app;
  spit(dir / "data-file", "x");
  auto settings =
      std::make_shared<SettingsManager>(dir / "settings.json", std::make_shared<InMemoryCredentialStore>());
  app.state.manage(settings);
  auto cache = std::make_shared<SchemaCacheManager>(dir / "data-file");
  (void)cache->init();
  app.state.manage(cache);
  app.state.manage(std::make_shared<DbManager>());
  CommandDispatcher dispatcher(std::make_shared<CommandTable>(build_command_table()), app.handle);
  // One argument object serves the three commands, because a key that a command doesn't read is
  // ignored.
  for (const char* name : {"get_schema_cache", "clear_schema_cache", "clear_all_schema_cache"}) {
    auto reply = dispatcher.invoke(name, {{"id", "c1"}});
    ASSERT_FALSE(reply.ok()) << name;
    EXPECT_EQ(reply.error(), "SchemaCacheManager not initialized") << name;
  }
}

}  // namespace
}  // namespace kavrin::commands
