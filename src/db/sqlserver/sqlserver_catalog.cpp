// Catalog listings and table definitions, read through execute_query.
#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/sqlserver/sqlserver_database.hpp"
#include "db/sqlserver/sqlserver_ddl.hpp"
#include "db/utils.hpp"

namespace kavrin::sqlserver {

namespace {

// INFORMATION_SCHEMA.TABLES holds views as well as base tables, so the listing has both, told
// apart by Type. The aliases become the headers of the returned result.
constexpr std::string_view kTableList =
    "SELECT TABLE_NAME as Name, TABLE_SCHEMA as [Schema], TABLE_TYPE as Type FROM INFORMATION_SCHEMA.TABLES "
    "ORDER BY TABLE_NAME";

constexpr std::string_view kRoutineList =
    "SELECT ROUTINE_NAME as Name, ROUTINE_TYPE as Type, DATA_TYPE as [Return Type], ROUTINE_SCHEMA as [Schema], "
    "CREATED as Created, LAST_ALTERED as Modified FROM INFORMATION_SCHEMA.ROUTINES ORDER BY ROUTINE_NAME";

// The description is the object's own MS_Description property: minor_id 0 stands for the object
// itself, where a column's would carry the column id. TOP 1 keeps the subquery to one value, and
// the cast turns sql_variant into text that ResultReader::text can read.
constexpr std::string_view kObjectTables =
    "SELECT TABLE_CATALOG as catalog, TABLE_SCHEMA as [schema], TABLE_NAME as name, "
    "CASE WHEN TABLE_TYPE = 'BASE TABLE' THEN 'table' ELSE 'view' END as object_type, "
    "(SELECT TOP 1 CAST(value AS NVARCHAR(MAX)) FROM sys.extended_properties WHERE major_id = "
    "OBJECT_ID(QUOTENAME(TABLE_SCHEMA) + '.' + QUOTENAME(TABLE_NAME)) AND minor_id = 0 AND name = "
    "'MS_Description') as description FROM INFORMATION_SCHEMA.TABLES";

constexpr std::string_view kObjectRoutines =
    "SELECT ROUTINE_CATALOG as catalog, ROUTINE_SCHEMA as [schema], ROUTINE_NAME as name, "
    "LOWER(ROUTINE_TYPE) as object_type, "
    "(SELECT TOP 1 CAST(value AS NVARCHAR(MAX)) FROM sys.extended_properties WHERE major_id = "
    "OBJECT_ID(QUOTENAME(ROUTINE_SCHEMA) + '.' + QUOTENAME(ROUTINE_NAME)) AND minor_id = 0 AND name = "
    "'MS_Description') as description FROM INFORMATION_SCHEMA.ROUTINES";

// get_objects appends columns in row order, so the sort on ORDINAL_POSITION is what keeps each
// table's columns in their declared order.
constexpr std::string_view kObjectColumns =
    "SELECT TABLE_SCHEMA as table_schema, TABLE_NAME as table_name, COLUMN_NAME as column_name, DATA_TYPE as "
    "data_type FROM INFORMATION_SCHEMA.COLUMNS ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";

// Reads cells of a result by column name.
class ResultReader {
 public:
  // Keeps a reference, so the result must outlive the reader.
  explicit ResultReader(const QueryResult& r) : r_(r) {}
  size_t size() const { return r_.rows.size(); }

  // Scans the headers for an exact, case-sensitive match; the first of two equal names wins. A
  // name the query did not select gives nothing, not an error, so an alias changed in the SQL
  // alone silently turns into the callers' defaults.
  std::optional<CellView> cell(size_t row, std::string_view column) const {
    for (size_t c = 0; c < r_.columns.size(); ++c)
      if (r_.columns[c] == column) return r_.rows.at(row, c);
    return std::nullopt;
  }
  // Gives nothing for NULL and for cells of another kind; numbers are not formatted as text.
  OptText text(size_t row, std::string_view column) const {
    auto c = cell(row, column);
    if (c && c->kind == CellTag::Text) return std::string(c->text);
    return std::nullopt;
  }
  // Takes signed and unsigned cells alike, so callers need not know which kind a column arrives
  // as. Digits held as text are not parsed.
  std::optional<int64_t> number(size_t row, std::string_view column) const {
    auto c = cell(row, column);
    if (!c) return std::nullopt;
    if (c->kind == CellTag::Int) return c->integer();
    if (c->kind == CellTag::UInt) return static_cast<int64_t>(c->unsigned_integer());
    return std::nullopt;
  }
  // A bit, or a number that is not 0.
  std::optional<bool> flag(size_t row, std::string_view column) const {
    auto c = cell(row, column);
    if (!c) return std::nullopt;
    if (c->kind == CellTag::Bool) return c->boolean();
    if (auto n = number(row, column)) return *n != 0;
    return std::nullopt;
  }

 private:
  const QueryResult& r_;
};

OptText non_empty(OptText v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Relies on the lower-case aliases that kObjectTables and kObjectRoutines share. An empty schema
// or catalog counts as absent, while an empty description is kept.
DbObject object_from_row(const ResultReader& rows, size_t i) {
  DbObject o;
  o.name = rows.text(i, "name").value_or("");
  o.object_type = rows.text(i, "object_type").value_or("");
  o.schema = non_empty(rows.text(i, "schema"));
  o.catalog = non_empty(rows.text(i, "catalog"));
  o.description = rows.text(i, "description");
  return o;
}

}  // namespace

Result<QueryResult> SqlServerDatabase::get_table_list(OptText, OptText, std::stop_token stop) {
  return execute_query(kTableList, std::nullopt, std::nullopt, std::nullopt, std::move(stop));
}

Result<QueryResult> SqlServerDatabase::get_routine_list(OptText, OptText, std::stop_token stop) {
  return execute_query(kRoutineList, std::nullopt, std::nullopt, std::nullopt, std::move(stop));
}

// Runs three queries and joins tables to columns in memory, which avoids one column query per
// table. The first query to fail ends the call with its error, and no partial list is returned.
Result<std::vector<DbObject>> SqlServerDatabase::get_objects(std::stop_token stop) {
  KAVRIN_TRY(tables, execute_query(kObjectTables, std::nullopt, std::nullopt, std::nullopt, stop));
  KAVRIN_TRY(routines, execute_query(kObjectRoutines, std::nullopt, std::nullopt, std::nullopt, stop));
  KAVRIN_TRY(columns, execute_query(kObjectColumns, std::nullopt, std::nullopt, std::nullopt, stop));

  // The schema is part of the key, so sales.Orders and archive.Orders keep separate column lists.
  std::map<std::pair<std::string, std::string>, std::vector<ColumnInfo>> by_table;
  ResultReader column_rows(columns);
  for (size_t i = 0; i < column_rows.size(); ++i) {
    auto key = std::make_pair(column_rows.text(i, "table_schema").value_or(""),
                              column_rows.text(i, "table_name").value_or(""));
    by_table[key].push_back(
        ColumnInfo{column_rows.text(i, "column_name").value_or(""), column_rows.text(i, "data_type").value_or("")});
  }

  std::vector<DbObject> out;
  ResultReader table_rows(tables);
  for (size_t i = 0; i < table_rows.size(); ++i) {
    DbObject o = object_from_row(table_rows, i);
    auto found = by_table.find({o.schema.value_or(""), o.name});
    if (found != by_table.end()) {
      o.columns = std::move(found->second);
      by_table.erase(found);
    }
    out.push_back(std::move(o));
  }
  ResultReader routine_rows(routines);
  for (size_t i = 0; i < routine_rows.size(); ++i) out.push_back(object_from_row(routine_rows, i));
  return out;
}

// Reads columns and primary-key names in two queries and matches them by column name. A table that
// OBJECT_ID cannot resolve yields no rows, so the result is then a definition without columns, not
// an error from this method.
Result<TableDefinition> SqlServerDatabase::get_table_definition(std::string_view table, OptText catalog,
                                                                OptText schema, std::stop_token stop) {
  std::string schema_name = schema ? *schema : std::string(kDefaultSchema);
  // Brackets go on first and quotes are doubled last, because the bracketed name sits inside a
  // '...' literal in both queries: sales and O'Brien become [sales].[O''Brien].
  std::string object = escape_single_quotes(quote_bracket(schema_name) + "." + quote_bracket(table));
  // max_length is -1 for (n)varchar(max); that test comes first, or the
  // halving for nvarchar would turn it into 0.
  std::string column_sql = fmt::format(
      "SELECT c.name AS column_name, t.name AS data_type, c.is_nullable, c.is_identity, "
      "CASE WHEN c.max_length = -1 THEN -1 WHEN t.name IN ('nvarchar','nchar') THEN c.max_length / 2 "
      "ELSE c.max_length END AS char_length, c.precision, c.scale, dc.definition AS default_value "
      "FROM sys.columns c JOIN sys.types t ON c.user_type_id = t.user_type_id "
      "LEFT JOIN sys.default_constraints dc ON c.default_object_id = dc.object_id "
      "WHERE c.object_id = OBJECT_ID('{}') ORDER BY c.column_id",
      object);
  // A composite key gives one row per column. No ORDER BY is needed, since the names serve only
  // for a membership test below.
  std::string key_sql = fmt::format(
      "SELECT c.name FROM sys.key_constraints k "
      "JOIN sys.index_columns ic ON k.parent_object_id = ic.object_id AND k.unique_index_id = ic.index_id "
      "JOIN sys.columns c ON ic.object_id = c.object_id AND ic.column_id = c.column_id "
      "WHERE k.type = 'PK' AND k.parent_object_id = OBJECT_ID('{}')",
      object);
  // Read in the database the request names (the configured one when none).
  KAVRIN_TRY(columns, execute_query(column_sql, std::nullopt, catalog, std::nullopt, stop));
  KAVRIN_TRY(keys, execute_query(key_sql, std::nullopt, catalog, std::nullopt, stop));

  std::vector<std::string> key_names;
  ResultReader key_rows(keys);
  for (size_t i = 0; i < key_rows.size(); ++i)
    if (auto n = key_rows.text(i, "name")) key_names.push_back(*n);

  TableDefinition def;
  def.name = std::string(table);
  // Moved only here, because both queries above still needed their own copy of it.
  def.catalog = std::move(catalog);
  def.schema = schema_name;
  ResultReader rows(columns);
  for (size_t i = 0; i < rows.size(); ++i) {
    TableColumn c;
    c.name = rows.text(i, "column_name").value_or("");
    c.data_type = rows.text(i, "data_type").value_or("");
    // An unreadable flag falls back to nullable here and to not auto-increment on the next line.
    c.is_nullable = rows.flag(i, "is_nullable").value_or(true);
    c.is_auto_increment = rows.flag(i, "is_identity").value_or(false);
    c.is_primary_key = std::find(key_names.begin(), key_names.end(), c.name) != key_names.end();
    c.default_value = rows.text(i, "default_value");
    std::string type = text::ascii_lower(c.data_type);
    if (type == "char" || type == "nchar" || type == "varchar" || type == "nvarchar" || type == "binary" ||
        type == "varbinary") {
      // nvarchar(50) is stored as 100 bytes, halved by the query, and ends as "50"; varchar(50) is
      // not halved and gives "50" too. The -1 of a max type becomes "MAX", which
      // map_type_to_sqlserver accepts back.
      if (auto n = rows.number(i, "char_length")) c.length = *n == -1 ? std::string("MAX") : std::to_string(*n);
    } else if (type == "decimal" || type == "numeric") {
      if (auto p = rows.number(i, "precision")) {
        auto s = rows.number(i, "scale");
        // decimal(10,2) gives "10,2" and decimal(10,0) gives "10". Leaving out a zero scale loses
        // nothing, as the server takes scale 0 when only a precision is given.
        c.length = (s && *s > 0) ? fmt::format("{},{}", *p, *s) : std::to_string(*p);
      }
    }
    def.columns.push_back(std::move(c));
  }
  return def;
}

}  // namespace kavrin::sqlserver
