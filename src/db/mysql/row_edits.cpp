#include <algorithm>

#include <fmt/format.h>

#include "db/mysql/backend.hpp"
#include "db/mysql/table_sql.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

namespace {

// A statement with "?" markers and its display copy with the values written in, built side by side.
struct BoundStatement {
  std::string sql;
  std::string display;
  std::vector<OptBytes> params;

  void text(std::string_view s) {
    sql += s;
    display += s;
  }
  void value(std::optional<std::string> v) {
    sql += "?";
    display += display_literal(v);
    params.push_back(std::move(v));
  }
};

std::vector<std::pair<std::string, Json>> sorted_entries(ValueMap map) {
  std::vector<std::pair<std::string, Json>> entries(std::make_move_iterator(map.begin()),
                                                    std::make_move_iterator(map.end()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

}  // namespace

Result<RowEditResult> MySqlDatabase::insert_row(std::string_view table, ValueMap row, OptText catalog,
                                                OptText schema, std::stop_token stop) {
  const auto entries = sorted_entries(std::move(row));
  BoundStatement st;
  st.text("INSERT INTO " + object_reference(table, catalog, schema) + " (");
  for (size_t i = 0; i < entries.size(); ++i) st.text((i ? ", " : "") + quote_backtick(entries[i].first));
  st.text(") VALUES (");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) st.text(", ");
    st.value(val_to_opt_string(entries[i].second));
  }
  st.text(")");
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  KAVRIN_TRY(affected, session.execute_bound(st.sql, st.params, stop));
  return RowEditResult{affected, std::move(st.display)};
}

Result<RowEditResult> MySqlDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                std::string_view column, Json value, OptText catalog, OptText schema,
                                                std::stop_token stop) {
  // Without a key the UPDATE would change every row of the table.
  if (primary_keys.empty()) return make_error("Cannot update a row without primary key values");
  const auto keys = sorted_entries(std::move(primary_keys));
  BoundStatement st;
  st.text("UPDATE " + object_reference(table, catalog, schema) + " SET " + quote_backtick(column) + " = ");
  st.value(val_to_opt_string(value));
  st.text(" WHERE ");
  for (size_t i = 0; i < keys.size(); ++i) {
    st.text((i ? " AND " : "") + quote_backtick(keys[i].first) + " = ");
    st.value(val_to_opt_string(keys[i].second));
  }
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  KAVRIN_TRY(affected, session.execute_bound(st.sql, st.params, stop));
  return RowEditResult{affected, std::move(st.display)};
}

}  // namespace kavrin::mysql
