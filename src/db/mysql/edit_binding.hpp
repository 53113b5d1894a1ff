#pragma once
// How a value sent back from the grid is bound for a MySQL column: by the rule
// its cells are shown with, so that what was shown writes back unchanged and
// matches as a key.

#include "db/mysql/cells.hpp"
#include "db/mysql/connection.hpp"
#include "db/row_inserter.hpp"
#include "models/json_writer.hpp"

namespace kavrin::mysql {

// Hex shown for bytes binds as those bytes; true/false bind as 1/0 for every
// integer rule; a UTC date-time as the server's own form; a float as the
// 32-bit value; a BIT number as an integer. Everything else binds as the
// text `val_to_opt_string` gives.
BoundParam bind_for(CellRule rule, const Json& value);
// The same for an import's cell: its text is taken as it is where the rule
// binds texts unchanged, with no JSON value made for it.
BoundParam bind_cell(CellRule rule, const CellValue& cell);
// Whether a text binds unchanged under the rule, read for nothing but itself.
bool binds_text_unchanged(CellRule rule);

}  // namespace kavrin::mysql
