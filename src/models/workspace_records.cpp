/*
 * Decides whether an import has ended from its counts and message.
 */
#include "models/workspace_records.hpp"

namespace kavrin {

bool import_is_finished(uint64_t total, uint64_t current, std::string_view message) {
  if (message == "Finished" || message.starts_with("Error: ")) return true;
  // A total of 0 can end only by its message.
  return total > 0 && current >= total && message != "Importing...";
}

}  // namespace kavrin
