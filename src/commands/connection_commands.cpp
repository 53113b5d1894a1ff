// Connection and query commands.
// Handlers are added here, one line each, as their managers land:
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: connect, test_connection, disconnect, get_objects, execute_query, cancel_query, set_export_data, get_stashed_export_info.

#include "commands/command_areas.hpp"

namespace kavrin::commands {

void register_connection_commands(CommandTable& table) { (void)table; }

}  // namespace kavrin::commands
