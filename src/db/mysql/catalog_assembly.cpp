/*
 * Turns raw catalog rows into DbObjects for the strategies that fetch them. Column rows are first
 * grouped by table in ColumnGroups; the append functions then walk the object rows and take each
 * table's or view's list out of it. Cells are found by short column aliases, so a statement must
 * use the aliases read here. The Scope given to the append functions and the all_databases flag
 * given to ColumnGroups must agree, or the group keys will not match.
 */
#include "db/mysql/catalog_assembly.hpp"

#include "common/text.hpp"
#include "db/database.hpp"

namespace kavrin::mysql::catalog {

// NULL gives nothing in both modes. Invalid UTF-8 gives nothing under TextOnly and a repaired text
// under Lenient.
std::optional<std::string> read_optional(const OptBytes& value, Reading reading) {
  if (!value) return std::nullopt;
  if (text::is_valid_utf8(*value)) return *value;
  if (reading == Reading::Lenient) return text::lossy_utf8(*value);
  return std::nullopt;
}

// Folds NULL and unreadable into an empty string, which the callers below treat as a missing name.
std::string read_text(const OptBytes& value, Reading reading) {
  return read_optional(value, reading).value_or(std::string());
}

const OptBytes& cell(const TextResult& result, const std::vector<OptBytes>& row, std::string_view alias) {
  // Static, because the function returns a reference that must outlive the call.
  static const OptBytes kNone;
  const auto index = result.column(alias);
  if (!index || *index >= row.size()) return kNone;
  return row[*index];
}

namespace {

std::string group_key(std::string_view schema, std::string_view table, bool all_databases) {
  if (!all_databases) return std::string(table);
  std::string key(schema);
  // The zero byte keeps pairs apart: schema "ab" with table "c" and schema "a" with table "bc"
  // would otherwise share the key "abc".
  key.push_back('\0');
  key.append(table);
  return key;
}

// For a single-database scope the configured name is used, as the row's schema is not read then.
std::optional<std::string> row_catalog(const Scope& scope, const std::string& schema) {
  if (scope.database) return scope.database;
  if (schema.empty()) return std::nullopt;
  return schema;
}

}  // namespace

ColumnGroups::ColumnGroups(const TextResult& columns, bool all_databases, Reading reading)
    : all_databases_(all_databases) {
  for (const auto& row : columns.rows) {
    std::string schema = all_databases ? read_text(cell(columns, row, "s"), reading) : std::string();
    std::string table = read_text(cell(columns, row, "t"), reading);
    // A row that cannot be tied to a table is dropped, so its column appears nowhere.
    if (table.empty() || (all_databases && schema.empty())) continue;
    groups_[group_key(schema, table, all_databases)].push_back(
        ColumnInfo{read_text(cell(columns, row, "c"), reading), read_text(cell(columns, row, "d"), reading)});
  }
}

std::optional<std::vector<ColumnInfo>> ColumnGroups::take(std::string_view schema, std::string_view table) {
  auto it = groups_.find(group_key(schema, table, all_databases_));
  if (it == groups_.end()) return std::nullopt;
  // The list is moved out before the erase, which would destroy it. A second take for the same
  // table finds nothing.
  std::vector<ColumnInfo> list = std::move(it->second);
  groups_.erase(it);
  return list;
}

namespace {

void append_object(std::vector<DbObject>& out, const TextResult& rows, const std::vector<OptBytes>& row,
                   std::string_view kind, const Scope& scope, ColumnGroups& columns, Reading reading) {
  std::string name = read_text(cell(rows, row, "n"), reading);
  if (name.empty()) return;
  // Left empty for a single database, where the group key ignores the schema.
  std::string schema = scope.database ? std::string() : read_text(cell(rows, row, "s"), reading);
  DbObject object;
  object.object_type = std::string(kind);
  if (kind == "table") object.description = read_optional(cell(rows, row, "c"), reading);
  object.catalog = row_catalog(scope, schema);
  // Must come before `name` is moved on the next line, since the lookup reads it.
  object.columns = columns.take(schema, name);
  object.name = std::move(name);
  out.push_back(std::move(object));
}

}  // namespace

void append_tables_and_views(std::vector<DbObject>& out, const TextResult& rows, const Scope& scope,
                             ColumnGroups& columns, Reading reading) {
  for (const auto& row : rows.rows) {
    const std::string type = read_text(cell(rows, row, "tp"), reading);
    // The match is case-sensitive: "SYSTEM VIEW" is a view, while "BASE TABLE" or an unreadable
    // type counts as a table.
    const std::string_view kind = type.find("VIEW") != std::string::npos ? "view" : "table";
    append_object(out, rows, row, kind, scope, columns, reading);
  }
}

void append_objects_of_kind(std::vector<DbObject>& out, const TextResult& rows, std::string_view kind,
                            const Scope& scope, ColumnGroups& columns, Reading reading) {
  for (const auto& row : rows.rows) append_object(out, rows, row, kind, scope, columns, reading);
}

void append_routines(std::vector<DbObject>& out, const TextResult& rows, const Scope& scope, Reading reading) {
  for (const auto& row : rows.rows) {
    std::string name = read_text(cell(rows, row, "n"), reading);
    if (name.empty()) continue;
    // Upper-cased so the comparison ignores letter case. Types other than the two below are
    // skipped.
    const std::string type = text::to_upper(read_text(cell(rows, row, "t"), reading));
    std::string_view kind;
    if (type == "FUNCTION") {
      kind = "function";
    } else if (type == "PROCEDURE") {
      kind = "procedure";
    } else {
      continue;
    }
    std::string schema = scope.database ? std::string() : read_text(cell(rows, row, "s"), reading);
    DbObject object;
    object.name = std::move(name);
    object.object_type = std::string(kind);
    object.catalog = row_catalog(scope, schema);
    out.push_back(std::move(object));
  }
}

Result<TextResult> rows_or_empty(Result<TextResult> fetched, const std::stop_token& stop) {
  // Tested before the result, so even rows that arrived in full are discarded once a stop is
  // requested.
  if (stop.stop_requested()) return query_cancelled();
  if (!fetched.ok()) return TextResult{};
  return fetched;
}

std::optional<std::string> current_database(MySqlPool& pool, Reading reading, std::stop_token stop) {
  auto result = pool.query("SELECT DATABASE() as db", stop);
  // A failed or cancelled query looks the same to the caller as a server with no current database.
  if (!result.ok() || result->rows.empty()) return std::nullopt;
  return read_optional(cell(*result, result->rows.front(), "db"), reading);
}

}  // namespace kavrin::mysql::catalog
