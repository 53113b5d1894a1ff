/*
 * Builds the full handler table by passing one empty table through each area's registration
 * function. If two areas registered the same name, the later handler would replace the earlier.
 */
#include "commands/command_areas.hpp"

namespace kavrin::commands {

CommandTable build_command_table() {
  CommandTable table;
  register_connection_commands(table);
  register_catalog_commands(table);
  register_workspace_commands(table);
  register_transfer_commands(table);
  register_window_commands(table);
  register_ai_commands(table);
  register_history_commands(table);
  return table;
}

}  // namespace kavrin::commands
