#pragma once
// What an import needs of its target's columns: which file column fills
// each, which of them the server computes (an INSERT that names one is
// refused), and how a cell becomes each column's value.

#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db_manager/import_log.hpp"
#include "db_manager/import_source.hpp"
#include "models/design_records.hpp"
#include "models/records.hpp"

namespace kavrin {

// Where each target column takes its value from, for every row alike.
struct ColumnPlan {
  std::vector<std::string> columns;
  std::vector<size_t> positions;

  // A second entry for one target fills the same column; the later one wins.
  void add(const std::string& column, size_t position);
};

// The file columns a reading for `positions` carries: ascending, each once
// (a wide file's other columns are never moved).
std::vector<size_t> picked_columns(const std::vector<size_t>& positions);
// Where each of `positions` finds its cell in a row of the picked columns.
std::vector<size_t> picked_slots(const std::vector<size_t>& positions);

// The column of `table` that a target name means: its namesake, else one that
// differs only in ASCII case; none when the table has no such column.
const TableColumn* find_column(const TableDefinition& table, std::string_view name);

// The columns of `table` (as the server answered its definition) that the
// server computes. SQLite leaves them out of the definition, so its own list
// is asked for there.
std::vector<std::string> generated_columns(Database& db, std::optional<DbType> kind, const TableDefinition& table,
                                           std::stop_token stop);

// Takes the computed columns out of the plan, saying so once for each.
void leave_out_generated(ColumnPlan& plan, const std::vector<std::string>& generated, const TableDefinition& table,
                         ImportLog& log);

// A character type (char, varchar, text, clob and their kin) or a SQLite
// declared type of TEXT affinity.
bool is_text_type(std::string_view data_type);

// A floating-point type: float, double, real and their kin, or a SQLite
// declared type of REAL affinity.
bool is_float_type(std::string_view data_type);

// How each planned column takes its cells: an empty cell is NULL in a
// nullable column that is not a text or byte column; a number or a flag into
// a text column is the text the preview shows; a float column keeps -0.
std::vector<CellRule> cell_rules(const std::vector<std::string>& columns, const TableDefinition& table);

}  // namespace kavrin
