// insert_row and update_row: values bound as text, display copies with literals.

#include "db/sqlite/sqlite_row_edits.hpp"

#include <algorithm>

#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/utils.hpp"

namespace kavrin::db::sqlite {

std::optional<std::string> val_to_opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

using Params = std::vector<std::optional<std::string>>;

// Runs one statement with its values and answers the rows it changed.
Result<uint64_t> run_edit(const Borrowed& conn, const std::string& sql, const Params& params) {
  KAVRIN_TRY(stmt, conn->prepare(sql));
  if (!stmt) return conn.fail(make_error("empty statement"));
  for (size_t i = 0; i < params.size(); ++i) KAVRIN_CHECK(stmt.bind_text(static_cast<int>(i + 1), params[i]));
  auto stepped = stmt.step();
  while (stepped.ok() && stepped.value()) stepped = stmt.step();
  if (!stepped.ok()) return conn.fail(std::move(stepped).take_error());
  return static_cast<uint64_t>(sqlite3_changes64(conn->get()));
}

template <class Item, class Fn>
std::string joined(const std::vector<Item>& items, Fn&& fn) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fn(items[i]);
  }
  return out;
}

}  // namespace

Result<RowEditResult> SqliteDatabase::insert_row(std::string_view table, ValueMap row, OptText, OptText,
                                                 std::stop_token stop) {
  // Sorted so that the statement and its display copy are the same on every call.
  std::vector<std::pair<std::string, Json>> entries(row.begin(), row.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Params params;
  for (const auto& [column, value] : entries) params.push_back(val_to_opt_string(value));

  const std::string head = "INSERT INTO " + quote_backtick(table) + " (" +
                           joined(entries, [](const auto& e) { return quote_backtick(e.first); }) + ") VALUES (";
  const std::string sql = head + joined(params, [](const auto&) { return std::string("?"); }) + ")";
  const std::string display = head + joined(params, [](const auto& p) { return display_literal(p); }) + ")";

  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  KAVRIN_TRY(changed, run_edit(conn, sql, params));
  return RowEditResult{changed, display};
}

Result<RowEditResult> SqliteDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                 std::string_view column, Json value, OptText, OptText,
                                                 std::stop_token stop) {
  if (primary_keys.empty()) return make_error(std::string(kUpdateWithoutKey));
  std::vector<std::pair<std::string, Json>> keys(primary_keys.begin(), primary_keys.end());
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Params params{val_to_opt_string(value)};
  for (const auto& [name, key_value] : keys) params.push_back(val_to_opt_string(key_value));

  std::string sql = "UPDATE " + quote_backtick(table) + " SET " + quote_backtick(column) + " = ? WHERE ";
  std::string display =
      "UPDATE " + quote_backtick(table) + " SET " + quote_backtick(column) + " = " + display_literal(params[0]) +
      " WHERE ";
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string glue = i ? " AND " : "";
    sql += glue + quote_backtick(keys[i].first) + " = ?";
    display += glue + quote_backtick(keys[i].first) + " = " + display_literal(params[i + 1]);
  }

  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  KAVRIN_TRY(changed, run_edit(conn, sql, params));
  return RowEditResult{changed, display};
}

}  // namespace kavrin::db::sqlite
