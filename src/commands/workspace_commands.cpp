// Workspace commands: saved connections, settings, scripts, schema cache.
// Handlers are added here, one line each, as their managers land:
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: get_connections, save_connection, delete_connection, get_app_settings, update_app_settings, list_scripts, read_script, save_script, get_schema_cache, refresh_schema_cache, clear_schema_cache, clear_all_schema_cache.

#include "commands/command_areas.hpp"

namespace kavrin::commands {

void register_workspace_commands(CommandTable& table) { (void)table; }

}  // namespace kavrin::commands
