// Query history, session and snapshot commands.
// Handlers are added here, one line each, as their managers land:
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: add_query_history, get_query_history, get_query_history_for_tab, clear_query_history, save_session, load_session, save_snapshot, get_snapshots, read_snapshot, get_all_snapshots_summary.

#include "commands/command_areas.hpp"

namespace kavrin::commands {

void register_history_commands(CommandTable& table) { (void)table; }

}  // namespace kavrin::commands
