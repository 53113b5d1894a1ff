#pragma once
// T-SQL text builders of the SQL Server backend: literals, the type map, row
// edit statements, CREATE/ALTER TABLE and the view and routine saves. Pure
// functions: no server access, no failure.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/database.hpp"

namespace kavrin::sqlserver {

inline constexpr std::string_view kDefaultSchema = "dbo";

// NULL, 1/0, the number's JSON text, or N'...' with quotes doubled (arrays and
// objects as their compact JSON text). For a binary column, the hex text its
// bytes are shown as is written as the bare binary literal 0x...
std::string value_to_sql_literal(const Json& value, bool binary_column = false);

// Names of the columns that hold bytes, for the literals of a row edit.
using BinaryColumns = std::unordered_set<std::string>;

// The SQL Server column type for a designer type name and optional length.
std::string map_type_to_sqlserver(std::string_view type_name, const OptText& length);

// "[schema].[table]", or "[catalog].[schema].[table]" when a catalog is given.
std::string row_edit_table_name(std::string_view table, const OptText& catalog, const OptText& schema);

std::string build_insert_statement(std::string_view table, const ValueMap& row, const OptText& catalog,
                                   const OptText& schema, const BinaryColumns& binary = {});
std::string build_update_statement(std::string_view table, const ValueMap& primary_keys, std::string_view column,
                                   const Json& value, const OptText& catalog, const OptText& schema,
                                   const BinaryColumns& binary = {});

std::string get_create_table_sql(const TableDefinition& definition);

// The statements that turn `old_definition` into `new_definition`, in order:
// a table rename, default constraints of dropped columns, column drops, adds
// and changes (type, nullability, default), then the primary key.
std::vector<std::string> build_alter_statements(const TableDefinition& old_definition,
                                                const TableDefinition& new_definition);

// The text generate_table_sql answers: CREATE without an old definition, else
// the ALTER statements joined by ";\n".
std::string generate_table_sql_text(const std::optional<TableDefinition>& old_definition,
                                    const TableDefinition& new_definition);

// SELECT OBJECT_DEFINITION(...) of "schema.name".
std::string object_definition_query(std::string_view schema, std::string_view name);

// CREATE OR ALTER statement for a view or routine source. `kind` is "VIEW" or
// the routine type; it is written upper-cased when a header is built.
std::string build_create_or_alter(std::string_view definition, std::string_view kind, const OptText& schema,
                                  std::string_view name);

}  // namespace kavrin::sqlserver
