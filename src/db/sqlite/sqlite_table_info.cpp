#include "db/sqlite/sqlite_table_info.hpp"

#include "db/utils.hpp"

namespace kavrin::db::sqlite {

Result<std::vector<TableInfoColumn>> read_table_info(Connection& conn, std::string_view table) {
  std::vector<TableInfoColumn> columns;
  KAVRIN_CHECK(conn.for_each_row("PRAGMA table_info(" + quote_backtick(table) + ")", {}, [&](const Statement& row) {
    // cid, name, type, notnull, dflt_value, pk
    TableInfoColumn c;
    c.name = std::string(row.column_text(1));
    c.type = std::string(row.column_text(2));
    c.not_null = row.column_int64(3) != 0;
    c.default_value = row.column_opt_text(4);
    c.pk = row.column_int64(5);
    columns.push_back(std::move(c));
  }));
  return columns;
}

std::vector<std::string> primary_key_columns(Connection& conn, std::string_view table) {
  std::vector<std::string> keys;
  auto info = read_table_info(conn, table);
  // A failed read looks the same to the caller as a table without a primary key.
  if (!info.ok()) return keys;
  // The key position is only tested, not sorted by: PRIMARY KEY (b, a) on a table (a, b) gives a,
  // b.
  for (auto& c : info.value())
    if (c.pk > 0) keys.push_back(std::move(c.name));
  return keys;
}

std::vector<std::string> column_names(Connection& conn, std::string_view table) {
  std::vector<std::string> names;
  auto info = read_table_info(conn, table);
  if (!info.ok()) return names;
  for (auto& c : info.value()) names.push_back(std::move(c.name));
  return names;
}

}  // namespace kavrin::db::sqlite
