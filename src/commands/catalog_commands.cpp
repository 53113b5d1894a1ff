// Catalog, definition, row-edit and DDL commands.
// Handlers are added here, one line each, as their managers land:
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: get_table_list, get_routine_list, get_table_definition, get_table_indexes, get_view_definition, get_routine_definition, insert_row, update_row, create_table, alter_table, generate_table_sql, save_view, save_routine.

#include "commands/command_areas.hpp"

namespace kavrin::commands {

void register_catalog_commands(CommandTable& table) { (void)table; }

}  // namespace kavrin::commands
