// Row inserts and updates from the result grid: every value a bound parameter, with a display copy
// of the statement that shows the values as literals.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/postgres/postgres_database.hpp"
#include "db/utils.hpp"

namespace kavrin::db::postgres {

namespace {

// "\"schema\".\"table\"" when a schema is given (even an empty one), else "\"table\"".
std::string table_reference(std::string_view table, const OptText& schema) {
  if (schema) return quote_double(*schema) + "." + quote_double(table);
  return quote_double(table);
}

// Replaces $1, $2, ... with the literals of their values. Placeholders are only ours: names are
// quoted identifiers, and a "$" inside one is skipped with the identifier.
std::string display_copy(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '"') {
      const size_t start = i++;
      while (i < sql.size()) {
        if (sql[i] == '"' && i + 1 < sql.size() && sql[i + 1] == '"') {
          i += 2;
        } else if (sql[i] == '"') {
          ++i;
          break;
        } else {
          ++i;
        }
      }
      out.append(sql.substr(start, i - start));
      continue;
    }
    if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
      size_t j = i + 1;
      size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + static_cast<size_t>(sql[j++] - '0');
      if (n >= 1 && n <= params.size()) {
        out += display_literal(params[n - 1]);
        i = j;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> val_to_opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<RowEditResult> PostgreSqlDatabase::insert_row(std::string_view table, ValueMap row, OptText /*catalog*/,
                                                     OptText schema, std::stop_token stop) {
  std::string columns;
  std::string placeholders;
  Params params;
  params.reserve(row.size());
  size_t n = 0;
  for (const auto& [name, value] : row) {
    if (n > 0) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += quote_double(name);
    placeholders += fmt::format("${}", ++n);
    params.push_back(val_to_opt_string(value));
  }
  const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", table_reference(table, schema), columns, placeholders);

  KAVRIN_TRY(conn, acquire(stop));
  // Without a schema the table is found on the server's default path, whatever an earlier
  // operation left on this connection.
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  KAVRIN_TRY(affected, conn->execute(sql, params, stop));
  return RowEditResult{affected, display_copy(sql, params)};
}

Result<RowEditResult> PostgreSqlDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                     std::string_view column, Json value, OptText /*catalog*/,
                                                     OptText schema, std::stop_token stop) {
  // An UPDATE without WHERE would change every row of the table.
  if (primary_keys.empty()) return make_error("Cannot update a row without its primary key values");

  std::vector<std::pair<std::string, Json>> keys(primary_keys.begin(), primary_keys.end());
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string sql = fmt::format("UPDATE {} SET {} = $1 WHERE ", table_reference(table, schema), quote_double(column));
  Params params;
  params.reserve(keys.size() + 1);
  params.push_back(val_to_opt_string(value));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += fmt::format("{} = ${}", quote_double(keys[i].first), i + 2);
    params.push_back(val_to_opt_string(keys[i].second));
  }

  KAVRIN_TRY(conn, acquire(stop));
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  KAVRIN_TRY(affected, conn->execute(sql, params, stop));
  return RowEditResult{affected, display_copy(sql, params)};
}

}  // namespace kavrin::db::postgres
