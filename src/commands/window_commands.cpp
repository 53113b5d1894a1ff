// Window commands.
// Handlers are added here, one line each, as their managers land:
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: open_settings, open_history, open_import, open_export, open_export_multi.

#include "commands/command_areas.hpp"

namespace kavrin::commands {

void register_window_commands(CommandTable& table) { (void)table; }

}  // namespace kavrin::commands
