/*
 * Tells whether a name is a command by scanning the fixed list.
 */
#include "commands/command_names.hpp"

#include <algorithm>

namespace kavrin::commands {

bool is_command_name(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

}  // namespace kavrin::commands
