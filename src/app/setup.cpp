#include "app/setup.hpp"

#include <curl/curl.h>
#include <mysql.h>
#include <oniguruma.h>
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>

#include "ai/ai_manager.hpp"
#include "app/log_outputs.hpp"
#include "db/schema_cache_manager.hpp"
#include "db_manager/db_manager.hpp"
#include "common/text.hpp"
#include "platform/fs/xdg_dirs.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/script_manager.hpp"

namespace kavrin::app {

std::optional<std::string> path_with_oracle_lib_dir(const std::optional<std::string>& oracle_lib_dir,
                                                    const char* current_path) {
  if (!oracle_lib_dir) return std::nullopt;
  std::string_view folder = text::trim_unicode(*oracle_lib_dir);
  if (folder.empty() || folder.find('\0') != std::string_view::npos) return std::nullopt;
  std::string old = current_path != nullptr ? current_path : "";
  if (!text::is_valid_utf8(old)) old.clear();
  return std::string(folder) + ":" + old;
}

void apply_oracle_lib_dir(const std::optional<std::string>& oracle_lib_dir) {
  if (auto path = path_with_oracle_lib_dir(oracle_lib_dir, std::getenv("PATH"))) setenv("PATH", path->c_str(), 1);
}

void init_client_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    sqlite3_initialize();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

Status setup_hook(const AppHandle& app, SetupInputs inputs) {
  StateRegistry& state = app.state();

  // ---- The shared managers, in this order; each lands with its own issue. ----
  // 1. SettingsManager (settingsManager)
  KAVRIN_TRY(settings, SettingsManager::create(inputs.settings_folders, inputs.credentials));
  state.manage(settings);
  // 2./3. Read the settings once through the registered manager and apply the
  //      PATH rule; the rest of what was read is dropped. The folder needs no
  //      secret, so a locked credential store does not stop start-up.
  apply_oracle_lib_dir(state.try_get<SettingsManager>()->load_settings_without_secret().oracle_lib_dir);
  // 4. DbManager (dbManager)
  state.manage(std::make_shared<DbManager>());
  // 5. ConfigManager (configManager)
  state.manage(std::make_shared<ConfigManager>(inputs.credentials));
  // 6. ScriptManager (scriptManager)
  state.manage(std::make_shared<ScriptManager>());
  // 7. AiManager (aiManager)
  state.manage(std::make_shared<ai::AiManager>());
  // 8. SchemaCacheManager (schemaCacheManager): created, `init` started on a
  //    thread of its own (a first start's writes do not hold up the first
  //    answer; the cache's calls wait for it), its result dropped, registered
  //    initialised or not. A cache that cannot
  //    open its file answers "SchemaCacheManager not initialized"; the rest of
  //    the application does not need it.
  //    A refused data folder leaves it closed, with nothing written there.
  auto data_folder = settings->get_app_data_path();
  auto schema_cache = std::make_shared<SchemaCacheManager>(data_folder.ok() ? *data_folder : std::filesystem::path());
  schema_cache->init_in_background();
  state.manage(schema_cache);
  // ---- end of the managers ----

  // 9. The client libraries (already done by run() before any thread; kept
  //    here so a shell that skips run() still gets them).
  init_client_libraries();

  // 10. The log: errors only, to standard output and the log file.
  KAVRIN_TRY(log_file, files::app_log_file());
  KAVRIN_CHECK(install_log_outputs(log_file));

  // 11./12. The native dialogs and the file-system operations are the shell's
  // own operations (ShellOperations); the capability table admits them.
  return {};
}

}  // namespace kavrin::app
