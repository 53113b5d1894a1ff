// AI generation, Ollama and local model commands.
// Handlers are added here, one line each, as their managers land:
//   table.add<&handler>("command_name", "argumentKey", ..., "managerKey");
// Not yet registered: generate_ai_sql, test_ollama_connection, list_local_models, open_models_directory, cancel_ai_generation.

#include "commands/command_areas.hpp"

namespace kavrin::commands {

void register_ai_commands(CommandTable& table) { (void)table; }

}  // namespace kavrin::commands
