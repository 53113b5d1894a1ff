#pragma once
// The statements of the table designer, as pure functions: CREATE TABLE for a
// definition, and the statements that turn one definition into another.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/design_records.hpp"

namespace kavrin::db::sqlite {

// A declared type split into its name and the text in its parentheses:
// "DECIMAL(10,2)" -> {"DECIMAL", "10,2"}; without a "(...)" the whole text and null.
std::pair<std::string, OptText> split_declared_type(std::string_view declared);

std::string get_create_table_sql(const TableDefinition& definition);

// What turns one definition into another. `column_renames` first rename the
// columns the designer renamed (in place, keeping their rows, indexes and the
// references to them); `rebuild` creates the new table under a temporary name,
// copies the shared columns, drops the old table and gives the new one the old
// name; `rename` then renames the table (SQLite rewrites the views, triggers
// and foreign keys that name it). Any may be absent; all are when nothing changed.
struct AlterPlan {
  std::vector<std::string> column_renames;
  std::vector<std::string> rebuild;
  std::optional<std::string> rename;
};
AlterPlan plan_alter_table(const TableDefinition& old_definition, const TableDefinition& new_definition);

// The plan's statements in the order they run; a rebuild also makes the table's
// indexes and triggers again after its copy, which only the database can list.
std::vector<std::string> get_alter_table_sql(const TableDefinition& old_definition,
                                             const TableDefinition& new_definition);

// The temporary name a rebuild creates the new table under.
std::string rebuild_temporary_name(std::string_view table);

}  // namespace kavrin::db::sqlite
