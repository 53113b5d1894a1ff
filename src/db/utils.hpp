#pragma once
// Statement and text helpers shared by the SQL backends.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/design_records.hpp"

namespace kavrin {

struct QueryInfo {
  std::string upper_query;  // trimmed (Unicode white space), upper-cased
  std::optional<std::string> table_name;
  bool is_read = false;  // starts with SELECT, SHOW, DESCRIBE, EXPLAIN, WITH or PRAGMA
};

// Classifies a statement and finds its table: the hint when given, else the
// fourth word of a "SELECT * FROM " read, stripped of quotes and brackets.
QueryInfo parse_query(std::string_view query, std::optional<std::string> table_hint);

// The first of the three that is present and not empty, unchanged.
std::optional<std::string> get_effective_context(std::optional<std::string> first,
                                                 std::optional<std::string> second,
                                                 std::optional<std::string> third);

// Lower-case hex, two digits a byte, no prefix.
std::string bytes_to_hex(std::string_view bytes);

// Column name -> column; of two columns with one name the later wins.
std::unordered_map<std::string, TableColumn> columns_by_name(const std::vector<TableColumn>& columns);

// The old column that each new column continues, by position in `new_columns`
// (null for a new column). A column that carries the name it was loaded with
// continues that column, so a changed name is a rename; one without it
// continues the old column of its own name, unless another column's loaded
// name took that one.
std::vector<const TableColumn*> continued_columns(const std::vector<TableColumn>& old_columns,
                                                  const std::vector<TableColumn>& new_columns);

// The old columns that no new column continues.
std::vector<const TableColumn*> dropped_columns(const std::vector<TableColumn>& old_columns,
                                                const std::vector<const TableColumn*>& continued);

// The old primary-key columns, each under the name of the new column that
// continues it (a dropped one keeps its old name), to compare with the new key.
std::vector<std::string> old_key_under_new_names(const std::vector<TableColumn>& old_columns,
                                                 const std::vector<TableColumn>& new_columns,
                                                 const std::vector<const TableColumn*>& continued);

// Doubles every single quote; adds no quotes around the result.
std::string escape_single_quotes(std::string_view s);

// The affinity SQLite gives a declared type, by its rules in their order (INT,
// then CHAR/CLOB/TEXT, then BLOB or no type, then REAL/FLOA/DOUB); it also
// tells the text and float types of the other servers by their names.
enum class TypeAffinity { Integer, Text, Blob, Real, Numeric };
TypeAffinity type_affinity(std::string_view declared_type);

// Identifier quoting of the dialects: the quote character doubled inside.
std::string quote_backtick(std::string_view name);  // MySQL, SQLite
std::string quote_double(std::string_view name);    // PostgreSQL
std::string quote_bracket(std::string_view name);   // SQL Server: only "]" is doubled

// Display copy of a bound value: NULL bare, anything else in single quotes.
std::string display_literal(const std::optional<std::string>& value);

}  // namespace kavrin
