/*
 * Holds the fixed list of command names and the test for membership in it. The list guards two
 * places: registering a handler under an unlisted name aborts the process, and the dispatcher
 * turns away a call to one before it starts a task. A listed name may still lack a handler, in
 * which case the call is answered with an error saying so.
 */
#pragma once
// The names of the application's IPC commands, the only names the command
// dispatcher answers.

#include <array>
#include <string_view>

namespace kavrin::commands {

// The count is part of the type, so it changes together with the list. Too small a number does not
// compile; too large a one leaves empty names at the end, which an empty command name would then
// match.
inline constexpr std::array<std::string_view, 58> kCommandNames = {
    "connect",
    "test_connection",
    "disconnect",
    "get_objects",
    "execute_query",
    "cancel_query",
    "set_export_data",
    "get_stashed_export_info",
    "get_table_list",
    "get_routine_list",
    "get_table_definition",
    "get_table_indexes",
    "get_view_definition",
    "get_routine_definition",
    "insert_row",
    "update_row",
    "create_table",
    "alter_table",
    "generate_table_sql",
    "save_view",
    "save_routine",
    "get_connections",
    "save_connection",
    "delete_connection",
    "get_app_settings",
    "update_app_settings",
    "list_scripts",
    "read_script",
    "save_script",
    "get_schema_cache",
    "refresh_schema_cache",
    "clear_schema_cache",
    "clear_all_schema_cache",
    "perform_export",
    "perform_import",
    "perform_multi_import",
    "cancel_import",
    "get_file_preview",
    "open_settings",
    "open_history",
    "open_import",
    "open_export",
    "open_export_multi",
    "generate_ai_sql",
    "test_ollama_connection",
    "list_local_models",
    "open_models_directory",
    "cancel_ai_generation",
    "add_query_history",
    "get_query_history",
    "get_query_history_for_tab",
    "clear_query_history",
    "save_session",
    "load_session",
    "save_snapshot",
    "get_snapshots",
    "read_snapshot",
    "get_all_snapshots_summary",
};

// Exact, case-sensitive match against the names above.
bool is_command_name(std::string_view name);

}  // namespace kavrin::commands
