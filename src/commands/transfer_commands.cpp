// Import, export and file-preview commands.
// Handlers are added here, one line each, as their managers land:
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: perform_export, perform_import, perform_multi_import, get_file_preview.

#include "commands/command_areas.hpp"

namespace kavrin::commands {

void register_transfer_commands(CommandTable& table) { (void)table; }

}  // namespace kavrin::commands
