#pragma once
// The managers the workspace-store commands borrow, over a settings file in a
// temporary folder (which is then also the data folder), and a dispatcher.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "db/schema_cache_manager.hpp"
#include "db_manager/db_manager.hpp"
#include "platform/credentials/in_memory_credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::testing {

class StoreCommandsFixture : public ::testing::Test {
 protected:
  StoreCommandsFixture() {
    app.state.manage(settings);
    app.state.manage(db);
    EXPECT_TRUE(cache->init().ok());
    app.state.manage(cache);
    dispatcher = std::make_unique<commands::CommandDispatcher>(
        std::make_shared<commands::CommandTable>(commands::build_command_table()), app.handle);
  }

  // "ok " and the reply, or "err " and the rejection text.
  std::string answer(std::string_view name, const Json& args = Json::object()) {
    auto reply = dispatcher->invoke(name, args);
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  }

  TempDir dir;
  std::shared_ptr<SettingsManager> settings =
      std::make_shared<SettingsManager>(dir / "settings.json", std::make_shared<InMemoryCredentialStore>());
  std::shared_ptr<DbManager> db = std::make_shared<DbManager>();
  std::shared_ptr<SchemaCacheManager> cache = std::make_shared<SchemaCacheManager>(settings->get_app_data_path().value());
  AppFixture app;
  std::unique_ptr<commands::CommandDispatcher> dispatcher;
};

}  // namespace kavrin::testing
