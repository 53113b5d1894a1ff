// AI generation, Ollama and local model commands.

#include "ai/ai_manager.hpp"
#include "ai/generation_request.hpp"
#include "commands/command_areas.hpp"
#include "db/schema_cache_manager.hpp"
#include "db_manager/db_manager.hpp"
#include "platform/process/detached_process.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::commands {
namespace {

using Ai = Managed<ai::AiManager>;

// Events go to every window; a payload that cannot be read back is dropped.
ai::EventSink app_events(const app::AppHandle& app) {
  // The handle is captured by value, so the sink can still emit after this function has returned.
  return [app](std::string_view name, std::string_view payload) {
    // With exceptions switched off, bad text gives a discarded value instead of throwing into
    // whoever calls the sink.
    Json value = Json::parse(payload, nullptr, false);
    if (!value.is_discarded()) app.emit(std::string(name), std::move(value));
  };
}

Result<AiSqlResult> generate_ai_sql(std::string connection_id, std::string human_input, OptText model_name,
                                    OptText database, OptText schema, app::AppHandle app, Ai ai,
                                    Managed<SettingsManager> settings, Managed<ConfigManager> configs,
                                    Managed<DbManager> db, Managed<SchemaCacheManager> cache) {
  // The braces list the managers in the order the preparation takes them, cache before database,
  // which differs from the order of the handler's parameters. A failed preparation is returned
  // here, before the AI manager is asked for anything.
  KAVRIN_TRY(input, ai::prepare_generation({*settings, *configs, *cache, *db}, connection_id, database, schema));
  return ai->generate_sql(app_events(app), input.settings, input.listing, input.dialect, human_input, model_name,
                          input.exclude_patterns);
}

// The address comes from the call and not from the saved settings. The answer is the model list
// itself, and an error from the listing is how the test fails.
Result<std::vector<std::string>> test_ollama_connection(std::string url) {
  // A client of its own, as for any one-off check.
  const http::HttpClient client;
  return ai::list_ollama_models(client, url);
}

// The call carries no request id, so the caller cannot pick which generation to stop; the answer
// is null whether or not one was running.
Status cancel_ai_generation(Ai ai) {
  ai->cancel();
  return {};
}

Result<std::vector<std::string>> list_local_models(Ai ai) { return ai->list_local_models(); }

// A folder that cannot be determined ends the command before any process is started.
Status open_models_directory(Ai ai) {
  KAVRIN_TRY(folder, ai->get_models_directory());
  return process::start_detached("xdg-open", {folder.string()});
}

}  // namespace

// Each key is matched to a handler parameter by position. The manager keys are not looked up in
// the JSON; "aiManager", for one, appears only in the error for a manager that is not registered.
void register_ai_commands(CommandTable& table) {
  table.add<&generate_ai_sql>("generate_ai_sql", "connectionId", "humanInput", "modelName", "database", "schema",
                              "appHandle", "aiManager", "settingsManager", "configManager", "dbManager",
                              "schemaCacheManager");
  table.add<&test_ollama_connection>("test_ollama_connection", "url");
  table.add<&cancel_ai_generation>("cancel_ai_generation", "aiManager");
  table.add<&list_local_models>("list_local_models", "aiManager");
  table.add<&open_models_directory>("open_models_directory", "aiManager");
}

}  // namespace kavrin::commands
