/*
 * Lists tables, views and routines as one vector of DbObject. get_objects_v84 chooses between one
 * database and all of them; the chosen function then runs its statements through the pool and
 * hands the rows to the catalog helpers, which append to a shared output vector. Both paths read
 * with the same kReading value.
 */
#include "db/mysql/v84.hpp"

#include "db/mysql/catalog_assembly.hpp"
#include "db/mysql/v8.hpp"

namespace kavrin::mysql::v84 {

using catalog::Reading;

namespace {
constexpr Reading kReading = Reading::Lenient;

}  // namespace

Result<std::vector<DbObject>> get_objects_v84(MySqlPool& pool, OptText database, std::stop_token stop) {
  // An empty name counts as no name: bound as a schema filter it would match nothing.
  if (database && !database->empty()) return get_objects_for_db(pool, *database, stop);
  if (auto current = catalog::current_database(pool, kReading, stop)) return get_objects_for_db(pool, *current, stop);
  return get_objects_all_dbs(pool, stop);
}

Result<std::vector<DbObject>> get_objects_for_db(MySqlPool& pool, const std::string& database,
                                                 std::stop_token stop) {
  // One parameter list serves all four statements, since each has exactly one placeholder.
  const std::vector<OptBytes> params{database};
  KAVRIN_TRY(tables, pool.query_bound(kBaseTablesForDb, params, stop));
  KAVRIN_TRY(views, pool.query_bound(kViewsForDb, params, stop));
  KAVRIN_TRY(columns, catalog::rows_or_empty(pool.query_bound(v8::kColumnsForDb, params, stop), stop));
  KAVRIN_TRY(routines, catalog::rows_or_empty(pool.query_bound(v8::kRoutinesForDb, params, stop), stop));
  const catalog::Scope scope{database};
  // The flag goes with the statement: false here, where the column rows carry no schema, and true
  // in get_objects_all_dbs, where s leads each row.
  catalog::ColumnGroups groups(columns, false, kReading);
  std::vector<DbObject> out;
  catalog::append_objects_of_kind(out, tables, "table", scope, groups, kReading);
  catalog::append_objects_of_kind(out, views, "view", scope, groups, kReading);
  catalog::append_routines(out, routines, scope, kReading);
  return out;
}

Result<std::vector<DbObject>> get_objects_all_dbs(MySqlPool& pool, std::stop_token stop) {
  // Unlike the single-database path, one statement brings both tables and views, so the helper
  // that handles both kinds is used below.
  KAVRIN_TRY(tables, pool.query_bound(v8::kTablesAllDbs, {}, stop));
  KAVRIN_TRY(columns, catalog::rows_or_empty(pool.query_bound(v8::kColumnsAllDbs, {}, stop), stop));
  KAVRIN_TRY(routines, catalog::rows_or_empty(pool.query_bound(v8::kRoutinesAllDbs, {}, stop), stop));
  const catalog::Scope scope{};
  catalog::ColumnGroups groups(columns, true, kReading);
  std::vector<DbObject> out;
  catalog::append_tables_and_views(out, tables, scope, groups, kReading);
  catalog::append_routines(out, routines, scope, kReading);
  return out;
}

}  // namespace kavrin::mysql::v84
