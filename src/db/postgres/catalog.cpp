// Catalog listings: the tables and routines of a schema, every object of the database for the
// schema tree, and a table's columns for the designer.

#include <chrono>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "db/postgres/postgres_database.hpp"

namespace kavrin::db::postgres {

namespace {

// A cell as text: NULL is absent.
OptText opt_text(const PGresult* r, int row, int col) {
  auto* res = const_cast<PGresult*>(r);
  // PQgetvalue returns an empty string for NULL, so only this test keeps NULL apart from an empty
  // text.
  if (PQgetisnull(res, row, col)) return std::nullopt;
  return std::string(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
}

// For cells where NULL and an empty text may mean the same; the column grouping and its lookup in
// get_objects both rely on this folding.
std::string text_or_empty(const PGresult* r, int row, int col) { return opt_text(r, row, col).value_or(""); }

// The whole cell must be a decimal number that fits in 64 bits. NULL, an empty text, trailing
// characters and overflow all give no value, so a caller cannot tell them apart.
std::optional<int64_t> opt_integer(const PGresult* r, int row, int col) {
  auto s = opt_text(r, row, col);
  if (!s) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
  return v;
}

// "Rows" is the live row estimate of the statistics system, not a count, so it can lag behind the
// table. The join needs both name and namespace, because pg_class can hold the same relname in
// several schemas.
constexpr const char* kTableListSql =
    "SELECT t.table_name AS \"Name\", pg_stat_get_live_tuples(c.oid) AS \"Rows\", "
    "obj_description(c.oid, 'pg_class') AS \"Comment\" "
    "FROM information_schema.tables t "
    "JOIN pg_catalog.pg_class c ON c.relname = t.table_name "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace AND n.nspname = t.table_schema "
    "WHERE t.table_schema = $1::text AND t.table_type = 'BASE TABLE' "
    "ORDER BY t.table_name";

// Each overload of a function is a row of its own with the same name. The result type is NULL for
// a procedure.
constexpr const char* kRoutineListSql =
    "SELECT p.proname AS \"Name\", "
    "CASE p.prokind WHEN 'f' THEN 'FUNCTION' WHEN 'p' THEN 'PROCEDURE' WHEN 'a' THEN 'AGGREGATE' "
    "WHEN 'w' THEN 'WINDOW' ELSE 'OTHER' END AS \"Type\", "
    "pg_get_function_result(p.oid) AS \"Result Type\", "
    "p.proretset AS \"Returns Set\", "
    "l.lanname AS \"Language\", "
    "CASE p.provolatile WHEN 'i' THEN 'IMMUTABLE' WHEN 's' THEN 'STABLE' WHEN 'v' THEN 'VOLATILE' END "
    "AS \"Volatility\", "
    "obj_description(p.oid, 'pg_proc') AS \"Comment\" "
    "FROM pg_catalog.pg_proc p "
    "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
    "WHERE n.nspname = $1::text "
    "ORDER BY p.proname";

// Whatever is not a BASE TABLE is labelled 'view'. There is no ORDER BY, so the order of the
// tables is left to the server; get_objects finds their columns by key and does not depend on it.
constexpr const char* kObjectTablesSql =
    "SELECT t.table_catalog AS catalog, t.table_schema AS schema, t.table_name AS name, "
    "CASE WHEN t.table_type = 'BASE TABLE' THEN 'table' ELSE 'view' END AS object_type, "
    "obj_description(c.oid, 'pg_class') AS description "
    "FROM information_schema.tables t "
    "JOIN pg_catalog.pg_class c ON c.relname = t.table_name "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace AND n.nspname = t.table_schema "
    "WHERE t.table_schema NOT IN ('information_schema', 'pg_catalog')";

// LOWER brings the kind into the same lower-case form as 'table' and 'view' above.
constexpr const char* kObjectRoutinesSql =
    "SELECT routine_catalog AS catalog, routine_schema AS schema, routine_name AS name, "
    "LOWER(routine_type) AS object_type "
    "FROM information_schema.routines "
    "WHERE routine_schema NOT IN ('information_schema', 'pg_catalog')";

// get_objects appends columns in row order, so ordinal_position here decides the column order of
// each object.
constexpr const char* kObjectColumnsSql =
    "SELECT table_schema, table_name, column_name, data_type "
    "FROM information_schema.columns "
    "WHERE table_schema NOT IN ('information_schema', 'pg_catalog') "
    "ORDER BY table_schema, table_name, ordinal_position";

// $1 is the table and $2 the schema. get_table_definition reads the result by position, 0 to 9, so
// a new column belongs at the end of the select list. The key test joins on table and schema as
// well as the constraint name, since PostgreSQL lets two tables use the same constraint name.
constexpr const char* kTableColumnsSql =
    "SELECT cols.column_name, cols.data_type, cols.is_nullable, cols.column_default, "
    "cols.character_maximum_length, cols.numeric_precision, cols.numeric_scale, "
    "pg_catalog.col_description("
    "(SELECT c.oid FROM pg_catalog.pg_class c WHERE c.relname = $1::text AND c.relnamespace = "
    "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = $2::text)), "
    "cols.ordinal_position::int) AS column_comment, "
    "EXISTS (SELECT 1 FROM information_schema.key_column_usage kcu "
    "JOIN information_schema.table_constraints tc ON tc.constraint_name = kcu.constraint_name "
    "AND tc.table_schema = kcu.table_schema AND tc.table_name = kcu.table_name "
    "WHERE kcu.table_name = $1::text AND kcu.column_name = cols.column_name "
    "AND kcu.table_schema = $2::text AND tc.constraint_type = 'PRIMARY KEY') AS is_primary, "
    "cols.is_generated "
    "FROM information_schema.columns cols "
    "WHERE cols.table_name = $1::text AND cols.table_schema = $2::text "
    "ORDER BY cols.ordinal_position";

}  // namespace

// The catalog is ignored: a PostgreSQL connection sees only the database it was opened on.
Result<QueryResult> PostgreSqlDatabase::get_table_list(OptText /*catalog*/, OptText schema, std::stop_token stop) {
  // The clock starts before acquire, so the reported time includes any wait for a connection.
  const auto start = std::chrono::steady_clock::now();
  KAVRIN_TRY(conn, acquire(stop));
  KAVRIN_TRY(result, read_result(*conn, kTableListSql, {schema_or_public(schema)}, stop));
  result.execution_time_ms.value = elapsed_ms(start);
  return result;
}

Result<QueryResult> PostgreSqlDatabase::get_routine_list(OptText /*catalog*/, OptText schema, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  KAVRIN_TRY(conn, acquire(stop));
  KAVRIN_TRY(result, read_result(*conn, kRoutineListSql, {schema_or_public(schema)}, stop));
  result.execution_time_ms.value = elapsed_ms(start);
  return result;
}

// Three queries fetch everything, and the columns are joined to their tables in memory, which
// avoids one query per table. Tables and views come first in the result, then routines.
Result<std::vector<DbObject>> PostgreSqlDatabase::get_objects(std::stop_token stop) {
  KAVRIN_TRY(conn, acquire(stop));
  KAVRIN_TRY(tables, conn->query(kObjectTablesSql, {}, stop));
  KAVRIN_TRY(routines, conn->query(kObjectRoutinesSql, {}, stop));
  KAVRIN_TRY(columns, conn->query(kObjectColumnsSql, {}, stop));

  // Keyed by schema and name, because tables in different schemas may share a name.
  std::map<std::pair<std::string, std::string>, std::vector<ColumnInfo>> grouped;
  const PGresult* c = columns.get();
  for (int r = 0; r < PQntuples(c); ++r) {
    grouped[{text_or_empty(c, r, 0), text_or_empty(c, r, 1)}].push_back(
        ColumnInfo{text_or_empty(c, r, 2), text_or_empty(c, r, 3)});
  }

  std::vector<DbObject> objects;
  const PGresult* t = tables.get();
  const PGresult* p = routines.get();
  objects.reserve(static_cast<size_t>(PQntuples(t) + PQntuples(p)));
  for (int r = 0; r < PQntuples(t); ++r) {
    DbObject o;
    o.catalog = opt_text(t, r, 0);
    o.schema = opt_text(t, r, 1);
    o.name = text_or_empty(t, r, 2);
    o.object_type = text_or_empty(t, r, 3);
    o.description = opt_text(t, r, 4);
    // The missing schema is folded to an empty text just as in the key above; otherwise the lookup
    // could miss. Tables and views share one set of names per schema, so each group is wanted once
    // and can be moved out and erased. An object without column rows keeps an empty list.
    if (auto it = grouped.find({o.schema.value_or(""), o.name}); it != grouped.end()) {
      o.columns = std::move(it->second);
      grouped.erase(it);
    }
    objects.push_back(std::move(o));
  }
  // Routines get neither description nor columns, since their query selects none. Overloads appear
  // as several entries with the same name.
  for (int r = 0; r < PQntuples(p); ++r) {
    DbObject o;
    o.catalog = opt_text(p, r, 0);
    o.schema = opt_text(p, r, 1);
    o.name = text_or_empty(p, r, 2);
    o.object_type = text_or_empty(p, r, 3);
    objects.push_back(std::move(o));
  }
  return objects;
}

// Returns the schema that was really searched, which may be the default rather than the argument.
// A table that is not found gives a definition without columns, not an error, so callers must
// check for that themselves.
Result<TableDefinition> PostgreSqlDatabase::get_table_definition(std::string_view table, OptText catalog,
                                                                 OptText schema, std::stop_token stop) {
  const std::string schema_used = schema_or_public(schema);
  KAVRIN_TRY(conn, acquire(stop));
  KAVRIN_TRY(rows, conn->query(kTableColumnsSql, {std::string(table), schema_used}, stop));

  TableDefinition def;
  def.name = std::string(table);
  def.catalog = std::move(catalog);
  def.schema = schema_used;
  const PGresult* r = rows.get();
  for (int i = 0; i < PQntuples(r); ++i) {
    TableColumn col;
    col.name = text_or_empty(r, i, 0);
    col.data_type = text_or_empty(r, i, 1);
    // information_schema answers with the words YES and NO here, unlike the boolean is_primary
    // below.
    col.is_nullable = text_or_empty(r, i, 2) == "YES";
    col.default_value = opt_text(r, i, 3);
    // A serial column is recognised by its default, such as nextval('t_id_seq'::regclass). The
    // default text itself stays in default_value.
    col.is_auto_increment = col.default_value && col.default_value->find("nextval(") != std::string::npos;
    const auto char_length = opt_integer(r, i, 4);
    const auto precision = opt_integer(r, i, 5);
    const auto scale = opt_integer(r, i, 6);
    // numeric(10,2) gives "10,2". A scale of 0 or NULL is left out: an integer column reports
    // precision 32 and scale 0 and gives "32", a double precision column gives "53". So for such
    // types length holds the catalog's precision, not something written in the declaration.
    if (precision) {
      col.length = scale && *scale >= 1 ? std::to_string(*precision) + "," + std::to_string(*scale)
                                        : std::to_string(*precision);
    } else if (char_length) {
      // varchar(20) gives "20". A text column has neither precision nor maximum length, so its
      // length stays unset.
      col.length = std::to_string(*char_length);
    }
    col.comment = opt_text(r, i, 7);
    // The EXISTS result is a boolean, which libpq delivers in text form as "t" or "f". Every
    // column of a composite key is marked.
    col.is_primary_key = text_or_empty(r, i, 8) == "t";
    // The server's only generated columns are stored ones.
    if (text_or_empty(r, i, 9) == "ALWAYS") col.generated = "STORED";
    def.columns.push_back(std::move(col));
  }
  return def;
}

}  // namespace kavrin::db::postgres
