#pragma once
// The grid's round trip for the backends' tests: every cell of a row that was
// read is sent back through update_row unchanged, once as the new value and
// once as the only key, and each call must change exactly one row.

#include <string>

#include "db/database.hpp"

namespace kavrin::testing {

// `key_column` identifies the row when a cell goes back as a value; when a
// cell goes back as the key, `key_column` is set to its own value.
void expect_cells_round_trip(Database& db, const std::string& table, const QueryResult& read, size_t row,
                             const std::string& key_column, const OptText& catalog = std::nullopt,
                             const OptText& schema = std::nullopt);

}  // namespace kavrin::testing
