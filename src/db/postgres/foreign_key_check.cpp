/*
 * Finds the rows of a batch whose foreign keys point at nothing, by asking the server about the
 * whole batch at once. foreign_key_checks reads the table's constraints from the catalog and
 * builds a SELECT for each key it can test; rows_missing_keys fills those statements with the
 * rows' values and gathers the row numbers that come back. The two share no state but the checks,
 * which hold positions in `columns`, so the rows must carry their values in that same order.
 */
#include "db/postgres/foreign_key_check.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "db/utils.hpp"

namespace kavrin::db::postgres {

namespace {

// A text as an element of an array literal.
void append_element(std::string& out, std::string_view text) {
  // Always quoted, so a comma, a brace, an empty text or the word NULL stays plain text: a"b goes
  // out as "a\"b".
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

Result<std::vector<ForeignKeyCheck>> foreign_key_checks(PgConnection& conn, const std::string& table_ref,
                                                        const std::vector<std::string>& columns,
                                                        const std::stop_token& stop) {
  // Each key column with the type its value is read as and the column it must match.
  KAVRIN_TRY(found, conn.query(
                        "SELECT c.oid, c.confrelid::regclass::text, c.confmatchtype, a.attname, "
                        "format_type(a.atttypid, NULL), pa.attname "
                        "FROM pg_catalog.pg_constraint c "
                        "CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY AS k(fk, pk, n) "
                        "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.fk "
                        "JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = k.pk "
                        "WHERE c.conrelid = $1::regclass AND c.contype = 'f' ORDER BY c.oid, k.n",
                        {table_ref}, stop));
  const PGresult* r = found.get();
  struct Key {
    std::string referenced;
    bool match_full = false;
    bool usable = true;
    std::vector<size_t> columns;
    std::vector<std::string> types, referenced_columns;
  };
  // Gathers the catalog's one row per key column into one entry per constraint; the query's order
  // by k.n keeps a composite key's columns in step.
  std::map<std::string, Key> keys;  // by constraint oid
  for (int i = 0; i < PQntuples(r); ++i) {
    Key& key = keys[PQgetvalue(r, i, 0)];
    key.referenced = PQgetvalue(r, i, 1);
    key.match_full = std::string_view(PQgetvalue(r, i, 2)) == "f";
    const auto at = std::find(columns.begin(), columns.end(), std::string(PQgetvalue(r, i, 3)));
    // The batch gives no value for this column, so the whole key is left out and its violations go
    // unreported.
    if (at == columns.end()) {
      key.usable = false;
      continue;
    }
    key.columns.push_back(static_cast<size_t>(at - columns.begin()));
    key.types.push_back(PQgetvalue(r, i, 4));
    // attname is the bare name and needs quoting here, while the regclass text above comes already
    // quoted where needed.
    key.referenced_columns.push_back(quote_double(PQgetvalue(r, i, 5)));
  }
  std::vector<ForeignKeyCheck> out;
  for (auto& [oid, key] : keys) {
    if (!key.usable || key.columns.empty()) continue;
    std::string arrays = "$1::int4[]", names = "n", match;
    for (size_t c = 0; c < key.columns.size(); ++c) {
      // $1 holds the row numbers, so key column c binds to $c+2: two columns give
      // unnest($1::int4[], $2::text[], $3::text[]) AS k(n, c0, c1).
      arrays += fmt::format(", ${}::text[]", c + 2);
      names += fmt::format(", c{}", c);
      match += fmt::format("{}r.{} = k.c{}::{}", c ? " AND " : "", key.referenced_columns[c], c, key.types[c]);
    }
    out.push_back({std::move(key.columns), key.match_full,
                   fmt::format("SELECT k.n FROM unnest({}) AS k({}) WHERE NOT EXISTS (SELECT 1 FROM {} r WHERE {})",
                               arrays, names, key.referenced, match)});
  }
  return out;
}

// Returns sorted, distinct indexes into `rows`. nullopt means the answer is unknown, not that
// nothing is missing: one value that does not cast to its column's type fails the query for the
// whole batch.
std::optional<std::vector<size_t>> rows_missing_keys(PgConnection& conn, const std::vector<ForeignKeyCheck>& checks,
                                                     std::span<const Params> rows, const std::stop_token& stop) {
  std::vector<size_t> out;
  for (const auto& check : checks) {
    // The rows' keys as arrays, one per key column, with the rows' numbers.
    std::vector<std::string> arrays(check.columns.size() + 1, "{");
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      size_t nulls = 0;
      // A row too short to reach the column counts as NULL there.
      for (size_t c : check.columns) nulls += c >= rows[i].size() || !rows[i][c];
      if (nulls == check.columns.size() || (nulls && !check.match_full)) continue;  // not checked
      if (nulls) {  // MATCH FULL refuses a key partly NULL
        out.push_back(i);
        continue;
      }
      // unnest pairs the arrays by position, so all grow together and skipped rows leave no gap:
      // rows 0 and 2 with keys 5 and 9 give {0,2} and {"5","9"}.
      for (std::string& array : arrays) {
        if (any) array.push_back(',');
      }
      char digits[24];
      arrays[0].append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
      // No NULL gets this far, so each index lies within the row and each value is present.
      for (size_t c = 0; c < check.columns.size(); ++c) append_element(arrays[c + 1], *rows[i][check.columns[c]]);
      any = true;
    }
    if (!any) continue;
    Params params;
    for (std::string& array : arrays) params.emplace_back(std::move(array) + "}");
    auto missing = conn.query(check.sql, params, stop);
    if (!missing.ok()) return std::nullopt;
    const PGresult* r = missing->get();
    for (int i = 0; i < PQntuples(r); ++i) {
      size_t n = 0;
      const std::string_view v = PQgetvalue(r, i, 0);
      if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc() || n >= rows.size()) return std::nullopt;
      out.push_back(n);
    }
  }
  // A row can fail several checks, and unique drops only neighbours: 3, 1, 1 becomes 1, 3.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kavrin::db::postgres
