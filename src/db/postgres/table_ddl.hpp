#pragma once
// The statements that create a designed table and that turn one design into another. Table names
// carry no schema: the statements run on a connection whose search path is the design's schema.

#include <string>
#include <vector>

#include "models/design_records.hpp"

namespace kavrin::db::postgres {

// CREATE TABLE, then the table's and columns' COMMENT statements.
std::vector<std::string> create_table_statements(const TableDefinition& table);
std::string get_create_table_sql(const TableDefinition& table);  // the statements joined with ";\n"

// Rename, dropped columns, per-column changes (type, nullability, default, sequence, comment),
// added columns, the primary key, the table comment. Identical designs give no statement.
std::vector<std::string> get_alter_table_sql(const TableDefinition& old_table, const TableDefinition& new_table);

}  // namespace kavrin::db::postgres
