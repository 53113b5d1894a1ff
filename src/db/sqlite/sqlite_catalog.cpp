// The catalog listings, and the routine operations SQLite has no counterpart for.

#include <chrono>

#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/sqlite/sqlite_execution.hpp"
#include "db/sqlite/sqlite_table_info.hpp"

namespace kavrin::db::sqlite {

namespace {

// SQLite reserves the names that begin with "sqlite_" (any letter case) for
// itself; "_" is escaped so that user tables such as sqlite1 stay listed.
constexpr std::string_view kObjectsSql =
    "SELECT NULL as catalog, NULL as schema, name, type as object_type FROM sqlite_master "
    "WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
// Unlike kObjectsSql this leaves views out, and its aliases become the column headings the user
// sees.
constexpr std::string_view kTablesSql =
    "SELECT name as Name, 'table' as Type FROM sqlite_master "
    "WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

}  // namespace

// Collects all names first and then reads each object's columns over the same borrowed connection.
// A failure of the listing query fails the call, while a failure on one object costs only that
// object's columns.
Result<std::vector<DbObject>> SqliteDatabase::get_objects(std::stop_token stop) {
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  std::vector<DbObject> objects;
  KAVRIN_CHECK(conn.check(conn->for_each_row(kObjectsSql, {}, [&](const Statement& row) {
    DbObject object;
    // Columns 0 and 1 are the constant NULLs for catalog and schema, so reading starts at 2.
    object.name = std::string(row.column_text(2));
    object.object_type = std::string(row.column_text(3));
    objects.push_back(std::move(object));
  })));
  for (DbObject& object : objects) {
    auto info = read_table_info(conn.conn(), object.name);
    if (!info.ok()) {
      // After a stop the remaining reads would be pointless, so the loop ends with the
      // cancellation text instead of returning a listing that lacks columns.
      if (stop.stop_requested()) return conn.fail(std::move(info).take_error());
      continue;  // the object is still listed, without columns
    }
    std::vector<ColumnInfo> columns;
    for (auto& c : info.value()) columns.push_back(ColumnInfo{std::move(c.name), std::move(c.type)});
    // Assigned only after a successful read, so an object skipped above keeps its columns member
    // as it was constructed.
    object.columns = std::move(columns);
  }
  return objects;
}

// The two optional text arguments are ignored. The clock starts before the connection is borrowed,
// so the reported time includes any wait for the pool.
Result<QueryResult> SqliteDatabase::get_table_list(OptText, OptText, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  QueryResult result;
  KAVRIN_CHECK(conn.check(read_rows(conn.conn(), kTablesSql, result)));
  result.execution_time_ms.value = elapsed_ms(start);
  return result;
}

// Succeeds with no rows but with the same two headings as the table list, without borrowing a
// connection.
Result<QueryResult> SqliteDatabase::get_routine_list(OptText, OptText, std::stop_token) {
  QueryResult result;
  result.columns = {"Name", "Type"};
  result.column_types = {"TEXT", "TEXT"};
  return result;
}

// Fails at once without touching the pool, whichever routine is asked for.
Result<RoutineDefinition> SqliteDatabase::get_routine_definition(std::string_view, std::string_view, OptText,
                                                                 OptText, std::stop_token) {
  return make_error(std::string(kRoutinesNotSupported));
}

// Refused in the same way as reading a definition; nothing is written.
Status SqliteDatabase::save_routine(RoutineDefinition, std::stop_token) {
  return make_error(std::string(kRoutinesNotSupported));
}

}  // namespace kavrin::db::sqlite
