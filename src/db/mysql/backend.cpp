/*
 * Runs user statements, table and routine listings and catalog reads for a MySQL or MariaDB
 * connection on top of a shared pool. A statement goes through run_query, which takes one session,
 * switches it to the effective database, looks up primary keys, streams the rows into a
 * ResultBuilder and finishes the result. Executing and streaming differ in whether a sink is
 * passed along. The listings need no session of their own and bind the database name to a pool
 * query. The version read at creation later picks the catalog strategy.
 */
#include "db/mysql/backend.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/mysql/catalog_assembly.hpp"
#include "db/mysql/legacy.hpp"
#include "db/mysql/result_builder.hpp"
#include "db/mysql/v8.hpp"
#include "db/mysql/v84.hpp"
#include "db/session_state.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

namespace {

// Replaces the server's own error text when a read fails for want of a current database.
constexpr std::string_view kNoDatabaseText =
    "No database selected. Please specify a database in your connection settings or run a 'USE database_name;' "
    "statement first.";

// Whole milliseconds since `start`, truncated, so 1.9 ms reports 1. The steady clock keeps the
// difference from going negative when the system time is set back.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// "`q`.`t`" with a qualifier (presence counts, even empty), else "`t`".
std::string qualified(std::string_view table, const OptText& database, const OptText& schema) {
  // With database "a" and schema "b" both present, table "t" is qualified by "a"; the schema
  // counts only when the database is absent.
  const OptText& qualifier = database ? database : schema;
  if (qualifier) return quote_backtick(*qualifier) + "." + quote_backtick(table);
  return quote_backtick(table);
}

// The text values of one named column, in row order.
std::vector<std::string> column_texts(const TextResult& result, std::string_view column) {
  std::vector<std::string> out;
  const auto index = result.column(column);
  // A result without the column gives an empty list, just like a result without rows.
  if (!index) return out;
  for (const auto& row : result.rows) {
    // NULL cells are skipped, so the list can be shorter than the rows and its positions do not
    // map back to row numbers.
    if (*index < row.size() && row[*index]) out.push_back(text::lossy_utf8(*row[*index]));
  }
  return out;
}

// SHOW KEYS returns one row per key column, so a key over a and b gives two entries. An empty list
// means no primary key or a failed lookup; callers cannot tell which, and a failure here does not
// stop the user's statement.
std::vector<std::string> primary_keys_on(MySqlSession& session, std::string_view table, const OptText& database,
                                         const OptText& schema, std::stop_token stop) {
  auto keys = session.query(
      fmt::format("SHOW KEYS FROM {} WHERE Key_name = 'PRIMARY'", qualified(table, database, schema)), stop);
  if (!keys.ok()) return {};
  return column_texts(*keys, "Column_name");
}

// Gives run_query column names when a read returns no rows. As with the key lookup, an error
// becomes an empty list.
std::vector<std::string> describe_columns_on(MySqlSession& session, std::string_view table,
                                             const OptText& database, const OptText& schema, std::stop_token stop) {
  auto described = session.query("DESCRIBE " + qualified(table, database, schema), stop);
  if (!described.ok()) return {};
  return column_texts(*described, "Field");
}

// Accepts either the server's error number or its wording, the latter in any letter case, because
// only the error text is at hand here.
bool is_no_database_error(std::string_view error) {
  return error.find("1046") != std::string_view::npos ||
         text::to_lower(error).find("no database selected") != std::string::npos;
}

}  // namespace

std::shared_ptr<MySqlDatabase> MySqlDatabase::create(std::shared_ptr<MySqlPool> pool, OptText database,
                                                     std::stop_token stop) {
  // Stays in place when the query fails, returns no row or yields a NULL or invalid UTF-8 value,
  // so the parser below always gets a text.
  std::string version_text = "0.0.0";
  if (auto v = pool->query("SELECT VERSION() as v", stop); v.ok() && !v->rows.empty()) {
    const auto& cell = catalog::cell(*v, v->rows.front(), "v");
    if (cell && text::is_valid_utf8(*cell)) version_text = *cell;
  }
  if (!database || database->empty()) {
    if (auto d = pool->query("SELECT DATABASE() as d", stop); d.ok()) {
      // A successful read overwrites `database`, with nothing when the server has no current
      // database. A failed read leaves it as passed, absent or empty.
      database = d->rows.empty() ? std::nullopt
                                 : catalog::read_optional(catalog::cell(*d, d->rows.front(), "d"),
                                                          catalog::Reading::TextOnly);
    }
  }
  // Tag is private to the class: make_shared can reach the public constructor, while outside code
  // cannot name the type it asks for.
  return std::make_shared<MySqlDatabase>(Tag{}, std::move(pool), MySqlVersion::parse(version_text),
                                         std::move(database));
}

Result<std::shared_ptr<MySqlDatabase>> open_mysql_database(MySqlConnectSettings settings, db::PoolOptions options) {
  // Copied before `settings` is moved into the pool, since create still needs the name afterwards.
  OptText database = settings.database;
  KAVRIN_TRY(pool, MySqlPool::open(std::move(settings), options));
  return MySqlDatabase::create(std::move(pool), std::move(database));
}

Result<MySqlSession> MySqlDatabase::session_in(const OptText& catalog, const OptText& schema, std::stop_token stop) {
  KAVRIN_TRY(session, pool_->session(stop));
  if (auto context = get_effective_context(catalog, schema, database_)) {
    if (auto used = session.use_database(*context, stop); !used.ok()) {
      // A stop request can itself make the switch fail, so it is checked first and reported as a
      // cancellation, not as a database problem.
      if (stop.stop_requested()) return query_cancelled();
      return make_error(fmt::format("Failed to switch database context to `{}`: {}", *context, used.error()));
    }
  }
  return session;
}

Result<QueryResult> MySqlDatabase::execute_query(std::string_view query, OptText table_name, OptText database,
                                                 OptText schema, std::stop_token stop) {
  return run_query(query, std::move(table_name), std::move(database), std::move(schema), std::move(stop), nullptr);
}

Status MySqlDatabase::stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                                   ResultPieces& sink, std::stop_token stop) {
  // The whole Result goes to send_rest, so an error from run_query travels the same way as the
  // rows still left in it.
  return send_rest(
      run_query(query, std::move(table_name), std::move(database), std::move(schema), std::move(stop), &sink), sink);
}

Result<QueryResult> MySqlDatabase::run_query(std::string_view query, OptText table_name, OptText database,
                                             OptText schema, std::stop_token stop, ResultPieces* pieces) {
  // Taken before the session is acquired, so the reported time includes waiting for a connection
  // and switching the database.
  const auto start = std::chrono::steady_clock::now();
  const QueryInfo info = parse_query(query, std::move(table_name));
  KAVRIN_TRY(session, pool_->session(stop));
  if (auto context = get_effective_context(database, schema, database_)) {
    // A USE statement chooses the database itself. Switching first would let an unreachable
    // default database fail the statement that is meant to leave it.
    if (!info.upper_query.starts_with("USE ")) {
      if (auto used = session.use_database(*context, stop); !used.ok()) {
        if (stop.stop_requested()) return query_cancelled();
        return make_error(fmt::format("Failed to switch database context to `{}`: {}", *context, used.error()));
      }
    }
  }

  if (!info.is_read) {
    KAVRIN_TRY(affected, session.run(query, stop));
    // Reached only after the statement succeeded, so a failed one is not noted as a change to the
    // session.
    session.note_session_change(info.upper_query);
    QueryResult result;
    result.affected_rows = affected;
    result.execution_time_ms.value = elapsed_ms(start);
    note_session_message(result, info.upper_query);
    return result;
  }

  // The lookups run on the statement's own connection, so they see the same current database.
  std::vector<std::string> primary_keys;
  if (info.table_name) primary_keys = primary_keys_on(session, *info.table_name, database, schema, stop);

  // With a null `pieces` the builder has no sink and the rows stay in the result.
  ResultBuilder builder(pieces);
  if (auto streamed = session.stream(query, builder, stop); !streamed.ok()) {
    if (stop.stop_requested()) return query_cancelled();
    // Checked after cancellation and before the general case, so other errors keep the driver's
    // text.
    if (is_no_database_error(streamed.error())) return make_error(std::string(kNoDatabaseText));
    return std::move(streamed).take_error();
  }
  session.note_session_change(info.upper_query);
  std::vector<std::string> fallback;
  // The extra DESCRIBE is sent only for an empty result with a known table; a result with rows
  // costs no further round trip.
  if (builder.row_count() == 0 && info.table_name) {
    fallback = describe_columns_on(session, *info.table_name, database, schema, stop);
  }
  QueryResult result =
      builder.finish(elapsed_ms(start), std::move(primary_keys), info.table_name, std::move(fallback));
  note_session_message(result, info.upper_query);
  return result;
}

std::vector<std::string> MySqlDatabase::get_primary_keys(std::string_view table, const OptText& database,
                                                         const OptText& schema, std::stop_token stop) {
  // No database switch happens here. The qualifier alone names the database, and without one the
  // connection's current database decides.
  auto session = pool_->session(stop);
  if (!session.ok()) return {};
  return primary_keys_on(*session, table, database, schema, stop);
}

namespace {

// The aliases become the column headings of the listing, and the single placeholder takes the
// database name.
constexpr std::string_view kTableList =
    "SELECT TABLE_NAME as `Name`, ENGINE as `Engine`, TABLE_ROWS as `Rows`, DATA_LENGTH as `Data Length`, "
    "AUTO_INCREMENT as `Auto Increment`, UPDATE_TIME as `Modified At`, TABLE_COLLATION as `Collation`, "
    "TABLE_COMMENT as `Comment` FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME";
constexpr std::string_view kRoutineList =
    "SELECT ROUTINE_NAME as `Name`, ROUTINE_TYPE as `Type`, DATA_TYPE as `Return Type`, CREATED as `Created At`, "
    "LAST_ALTERED as `Modified At`, ROUTINE_COMMENT as `Comment` FROM information_schema.ROUTINES "
    "WHERE ROUTINE_SCHEMA = ? ORDER BY ROUTINE_NAME";

Result<QueryResult> list_one_database(MySqlPool& pool, std::string_view sql, const OptText& catalog,
                                      const OptText& schema, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  // Presence decides, not content: a present catalog is bound even when empty, and the schema is
  // then not consulted.
  const std::string database = catalog ? *catalog : schema ? *schema : std::string();
  KAVRIN_TRY(rows, pool.query_bound(sql, {database}, stop));
  // A listing belongs to no editable table, so it passes no primary keys, table name or fallback
  // columns.
  return process_rows(rows, elapsed_ms(start), {}, std::nullopt, {});
}

}  // namespace

Result<QueryResult> MySqlDatabase::get_table_list(OptText catalog, OptText schema, std::stop_token stop) {
  return list_one_database(*pool_, kTableList, catalog, schema, stop);
}

Result<QueryResult> MySqlDatabase::get_routine_list(OptText catalog, OptText schema, std::stop_token stop) {
  return list_one_database(*pool_, kRoutineList, catalog, schema, stop);
}

Result<std::vector<DbObject>> MySqlDatabase::get_objects(std::stop_token stop) {
  // Legacy leaves the switch for the return below, which also gives the function a result on every
  // path.
  switch (catalog_strategy(version_)) {
    case CatalogStrategy::V8: return v8::get_objects_v8(*pool_, database_, stop);
    case CatalogStrategy::V84: return v84::get_objects_v84(*pool_, database_, stop);
    case CatalogStrategy::Legacy: break;
  }
  return legacy::get_objects(*pool_, database_, stop);
}

void MySqlDatabase::close() { pool_->close(); }

}  // namespace kavrin::mysql
