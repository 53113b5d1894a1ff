#pragma once
// The rows of "PRAGMA table_info", which several operations read.

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite/sqlite_handle.hpp"
#include "models/records.hpp"

namespace kavrin::db::sqlite {

struct TableInfoColumn {
  std::string name;
  std::string type;  // as declared; empty when the column has none
  bool not_null = false;
  OptText default_value;  // the default's SQL text as written
  int64_t pk = 0;         // position in the primary key, 0 when not part of it
};

// The table's columns in table order; a table that does not exist has none.
Result<std::vector<TableInfoColumn>> read_table_info(Connection& conn, std::string_view table);

// The primary-key column names in table column order; empty when the PRAGMA fails.
std::vector<std::string> primary_key_columns(Connection& conn, std::string_view table);

// The column names in table order; empty when the PRAGMA fails.
std::vector<std::string> column_names(Connection& conn, std::string_view table);

}  // namespace kavrin::db::sqlite
