#pragma once
// One registration function per area of commands; each lives in its own file
// and adds the handlers of its area whose managers exist.

#include "commands/command_table.hpp"

namespace kavrin::commands {

void register_connection_commands(CommandTable& table);  // connect ... get_stashed_export_info
void register_catalog_commands(CommandTable& table);     // table lists, definitions, row edits, DDL
void register_workspace_commands(CommandTable& table);   // connections, settings, scripts, schema cache
void register_transfer_commands(CommandTable& table);    // export, import, file preview
void register_window_commands(CommandTable& table);      // open_settings ... open_export_multi
void register_ai_commands(CommandTable& table);          // generation, Ollama, local models
void register_history_commands(CommandTable& table);     // query history, session, snapshots

}  // namespace kavrin::commands
