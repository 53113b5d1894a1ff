// Workspace commands: saved connections, settings, scripts, schema cache.
// Each reads its arguments, then takes the data folder once, then calls the
// store; store errors pass through unchanged.
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: get_schema_cache, refresh_schema_cache, clear_schema_cache, clear_all_schema_cache.

#include "commands/command_areas.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/script_manager.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::commands {
namespace {

using Settings = Managed<SettingsManager>;
using Configs = Managed<ConfigManager>;
using Scripts = Managed<ScriptManager>;

Result<std::vector<ConnectionConfig>> get_connections(Configs configs, Settings settings) {
  return configs->load_connections(settings->get_app_data_path());
}

Status save_connection(ConnectionConfig config, Configs configs, Settings settings) {
  return configs->save_connection(settings->get_app_data_path(), config);
}

Status delete_connection(std::string id, Configs configs, Settings settings) {
  return configs->delete_connection(settings->get_app_data_path(), id);
}

Result<AppSettings> get_app_settings(Settings settings) { return settings->load_settings(); }

Status update_app_settings(AppSettings record, Settings settings) { return settings->write_settings(record); }

Result<std::vector<ScriptInfo>> list_scripts(std::string connection_id, OptText database, OptText schema, Scripts,
                                             Settings settings) {
  return ScriptManager::list_scripts(settings->get_app_data_path(), connection_id, database, schema);
}

Result<ScriptInfo> save_script(std::string connection_id, std::string name, std::string content, OptText database,
                               OptText schema, Scripts, Settings settings) {
  return ScriptManager::save_script(settings->get_app_data_path(), connection_id, name, content, database, schema);
}

Result<std::string> read_script(std::string connection_id, std::string name, Scripts, Settings settings) {
  return ScriptManager::read_script(settings->get_app_data_path(), connection_id, name);
}

}  // namespace

void register_workspace_commands(CommandTable& table) {
  table.add<&get_connections>("get_connections", "configManager", "settingsManager");
  table.add<&save_connection>("save_connection", "config", "configManager", "settingsManager");
  table.add<&delete_connection>("delete_connection", "id", "configManager", "settingsManager");
  table.add<&get_app_settings>("get_app_settings", "settingsManager");
  table.add<&update_app_settings>("update_app_settings", "settings", "settingsManager");
  table.add<&list_scripts>("list_scripts", "connectionId", "database", "schema", "scriptManager", "settingsManager");
  table.add<&save_script>("save_script", "connectionId", "name", "content", "database", "schema", "scriptManager",
                          "settingsManager");
  table.add<&read_script>("read_script", "connectionId", "name", "scriptManager", "settingsManager");
}

}  // namespace kavrin::commands
