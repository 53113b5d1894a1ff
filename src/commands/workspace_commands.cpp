// Workspace commands: saved connections, settings, scripts, schema cache.
// Each reads its arguments, then takes the data folder once, then calls the
// store; store errors pass through unchanged.
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");

#include "commands/command_areas.hpp"
#include "db/schema_cache_manager.hpp"
#include "db_manager/db_manager.hpp"
#include "platform/fs/path_segment.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/script_manager.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::commands {
namespace {

using Settings = Managed<SettingsManager>;
using Configs = Managed<ConfigManager>;
using Scripts = Managed<ScriptManager>;

// The folder is passed along with each call, so the config manager works on the one the settings
// manager names at that moment.
Result<std::vector<ConnectionConfig>> get_connections(Configs configs, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return configs->load_connections(data_folder);
}

Status save_connection(ConnectionConfig config, Configs configs, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return configs->save_connection(data_folder, config);
}

Status delete_connection(std::string id, Configs configs, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return configs->delete_connection(data_folder, id);
}

// Uses the full load_settings, where get_schema_cache takes the variant without the secret.
Result<AppSettings> get_app_settings(Settings settings) { return settings->load_settings(); }

// Both paths are checked before the write, so a refused library folder also keeps the rest of the
// record from being saved. An absent path skips its check.
Status update_app_settings(AppSettings record, Settings settings) {
  // KAVRIN_CHECK is a single do-while statement and may follow an if without braces. KAVRIN_TRY
  // expands to several statements and may not.
  if (record.app_data_path) KAVRIN_CHECK(files::check_path_text(*record.app_data_path, "data folder"));
  if (record.oracle_lib_dir) KAVRIN_CHECK(files::check_path_text(*record.oracle_lib_dir, "library folder"));
  return settings->write_settings(record);
}

// The script functions are called on the class, so the manager parameter stays unnamed. It still
// takes the place that the "scriptManager" key fills; drop one and the other must go too.
Result<std::vector<ScriptInfo>> list_scripts(std::string connection_id, OptText database, OptText schema, Scripts,
                                             Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return ScriptManager::list_scripts(data_folder, connection_id, database, schema);
}

Result<ScriptInfo> save_script(std::string connection_id, std::string name, std::string content, OptText database,
                               OptText schema, Scripts, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return ScriptManager::save_script(data_folder, connection_id, name, content, database, schema);
}

// The lookup is given only the connection and the name; the database and schema passed to
// save_script play no part here.
Result<std::string> read_script(std::string connection_id, std::string name, Scripts, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return ScriptManager::read_script(data_folder, connection_id, name);
}

// Only asks the cache: an empty optional is a successful answer, and the objects are not fetched
// in its place. Filling the entry is left to refresh_schema_cache.
Result<std::optional<std::string>> get_schema_cache(std::string id, Settings settings,
                                                    Managed<SchemaCacheManager> cache) {
  // The lifetime of this moment: a changed setting needs no rewrite of the rows.
  const std::optional<uint32_t> ttl = settings->load_settings_without_secret().schema_cache_ttl;
  return cache->get_cache(id, ttl);
}

// The objects are read before the cache is touched, so when the database fails, this call returns
// the error and leaves the stored entry as it was.
Status refresh_schema_cache(std::string id, Managed<DbManager> db, Managed<SchemaCacheManager> cache) {
  KAVRIN_TRY(objects, db->get_objects(id));
  // The cache takes JSON text, not records, and the caller gets only a status; the text itself is
  // fetched with get_schema_cache under the same id.
  return cache->set_cache(id, to_json_compact(objects));
}

Status clear_schema_cache(std::string id, Managed<SchemaCacheManager> cache) { return cache->clear_cache(id); }

// Not limited to one connection id, unlike clear_schema_cache.
Status clear_all_schema_cache(Managed<SchemaCacheManager> cache) { return cache->clear_all_cache(); }

}  // namespace

// Each key belongs to the handler parameter at the same position, so a reordered parameter list
// needs its keys reordered here as well.
void register_workspace_commands(CommandTable& table) {
  table.add<&get_connections>("get_connections", "configManager", "settingsManager");
  table.add<&save_connection>("save_connection", "config", "configManager", "settingsManager");
  table.add<&delete_connection>("delete_connection", "id", "configManager", "settingsManager");
  table.add<&get_app_settings>("get_app_settings", "settingsManager");
  // "settings" is the record the caller sends, "settingsManager" the manager that writes it.
  table.add<&update_app_settings>("update_app_settings", "settings", "settingsManager");
  table.add<&list_scripts>("list_scripts", "connectionId", "database", "schema", "scriptManager", "settingsManager");
  table.add<&save_script>("save_script", "connectionId", "name", "content", "database", "schema", "scriptManager",
                          "settingsManager");
  table.add<&read_script>("read_script", "connectionId", "name", "scriptManager", "settingsManager");
  table.add<&get_schema_cache>("get_schema_cache", "id", "settingsManager", "schemaCacheManager");
  table.add<&refresh_schema_cache>("refresh_schema_cache", "id", "dbManager", "schemaCacheManager");
  table.add<&clear_schema_cache>("clear_schema_cache", "id", "schemaCacheManager");
  table.add<&clear_all_schema_cache>("clear_all_schema_cache", "schemaCacheManager");
}

}  // namespace kavrin::commands
