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

// Doubles every single quote; adds no quotes around the result.
std::string escape_single_quotes(std::string_view s);

// Identifier quoting of the dialects: the quote character doubled inside.
std::string quote_backtick(std::string_view name);  // MySQL, SQLite
std::string quote_double(std::string_view name);    // PostgreSQL
std::string quote_bracket(std::string_view name);   // SQL Server: only "]" is doubled

// Display copy of a bound value: NULL bare, anything else in single quotes.
std::string display_literal(const std::optional<std::string>& value);

}  // namespace kavrin
