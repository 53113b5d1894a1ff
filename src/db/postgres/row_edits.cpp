// Row inserts and updates from the result grid: every value a bound parameter, with a display copy
// of the statement that shows the values as literals.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/edit_values.hpp"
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

constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kNumericOid = 1700;

// The type of each named column, from the header of an empty read of them; a
// failed read leaves the map empty, and the edit itself reports the error.
std::unordered_map<std::string, Oid> column_types(PgConnection& conn, const std::string& table_ref,
                                                  const std::vector<std::string>& columns,
                                                  const std::stop_token& stop) {
  std::unordered_map<std::string, Oid> types;
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + quote_double(c);
  auto read = conn.query(fmt::format("SELECT {} FROM {} LIMIT 0", list, table_ref), {}, stop);
  if (!read.ok()) return types;
  const PGresult* r = read->get();
  for (int i = 0; i < PQnfields(r); ++i) types.emplace(PQfname(r, i), PQftype(r, i));
  return types;
}

// The text a value is bound as for a column of type `oid`: hex shown for bytes
// in bytea's own hex input form, true/false as 1/0 for integer columns,
// anything else as `val_to_opt_string` gives it.
std::optional<std::string> bound_text(const Json& value, std::optional<Oid> oid) {
  if (oid == kByteaOid && value.is_string()) {
    if (auto bytes = hex_literal_bytes(value.get_ref<const std::string&>())) return "\\x" + bytes_to_hex(*bytes);
  }
  const bool integer = oid == kInt2Oid || oid == kInt4Oid || oid == kInt8Oid || oid == kNumericOid;
  if (integer && value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
  if (oid == kBoolOid && value.is_number_integer()) return std::string(value.get<int64_t>() != 0 ? "true" : "false");
  return val_to_opt_string(value);
}

struct TypedValues {
  std::unordered_map<std::string, Oid> types;
  std::optional<Oid> of(const std::string& column) const {
    auto it = types.find(column);
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace

std::optional<std::string> val_to_opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<RowEditResult> PostgreSqlDatabase::insert_row(std::string_view table, ValueMap row, OptText /*catalog*/,
                                                     OptText schema, std::stop_token stop) {
  KAVRIN_TRY(conn, acquire(stop));
  // Without a schema the table is found on the server's default path, whatever an earlier
  // operation left on this connection.
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  const std::string ref = table_reference(table, schema);
  std::vector<std::string> names;
  for (const auto& entry : row) names.push_back(entry.first);
  const TypedValues typed{names.empty() ? std::unordered_map<std::string, Oid>{}
                                        : column_types(*conn, ref, names, stop)};

  std::string columns;
  std::string placeholders;
  Params params;
  Params bound;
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
    bound.push_back(bound_text(value, typed.of(name)));
  }
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", ref, columns, placeholders);
  KAVRIN_TRY(affected, conn->execute(sql, bound, stop));
  return RowEditResult{affected, display_copy(sql, params)};
}

Result<RowEditResult> PostgreSqlDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                     std::string_view column, Json value, OptText /*catalog*/,
                                                     OptText schema, std::stop_token stop) {
  // An UPDATE without WHERE would change every row of the table.
  if (primary_keys.empty()) return make_error("Cannot update a row without its primary key values");

  std::vector<std::pair<std::string, Json>> keys(primary_keys.begin(), primary_keys.end());
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  KAVRIN_TRY(conn, acquire(stop));
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  const std::string ref = table_reference(table, schema);
  std::vector<std::string> names{std::string(column)};
  for (const auto& k : keys) names.push_back(k.first);
  const TypedValues typed{column_types(*conn, ref, names, stop)};

  std::string sql = fmt::format("UPDATE {} SET {} = $1 WHERE ", ref, quote_double(column));
  Params params;
  Params bound;
  params.reserve(keys.size() + 1);
  params.push_back(val_to_opt_string(value));
  bound.push_back(bound_text(value, typed.of(std::string(column))));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += fmt::format("{} = ${}", quote_double(keys[i].first), i + 2);
    params.push_back(val_to_opt_string(keys[i].second));
    bound.push_back(bound_text(keys[i].second, typed.of(keys[i].first)));
  }

  // In a transaction, so that a key that matches several rows changes none of them.
  KAVRIN_CHECK(conn->execute("BEGIN", {}, stop));
  auto affected = conn->execute(sql, bound, stop);
  const bool keep = affected.ok() && affected.value() == 1;
  if (auto ended = conn->execute(keep ? "COMMIT" : "ROLLBACK", {}, stop); !ended.ok() && affected.ok()) {
    return std::move(ended).take_error();
  }
  if (!affected.ok()) return std::move(affected).take_error();
  KAVRIN_CHECK(check_one_row(affected.value()));
  return RowEditResult{affected.value(), display_copy(sql, params)};
}

}  // namespace kavrin::db::postgres
