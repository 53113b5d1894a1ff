// execute_query: classification, the key and fallback-column lookups, and the
// conversion of rows into the compact cell table.

#include "db/sqlite/sqlite_execution.hpp"

#include <chrono>

#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_conversion.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/sqlite/sqlite_table_info.hpp"
#include "db/utils.hpp"

namespace kavrin::db::sqlite {

namespace {

// Expects a statement already standing on its first row, so each pass converts the current row
// before it steps to the next; stepping first would lose row one. Column kinds are worked out once
// from the declared types and reused for every row. A failing step returns early, with the columns
// filled in but the unsent rows not stored.
Status collect(Statement& stmt, QueryResult& result, ResultPieces* pieces) {
  const int width = stmt.column_count();
  std::vector<ColumnKind> kinds;
  kinds.reserve(static_cast<size_t>(width));
  result.columns.clear();
  result.column_types.clear();
  for (int i = 0; i < width; ++i) {
    kinds.push_back(column_kind(stmt.column_decltype(i)));
    result.columns.emplace_back(stmt.column_name(i));
    result.column_types.emplace_back(column_type_name(kinds.back()));
  }
  Rows rows;
  rows.set_width(static_cast<size_t>(width));
  for (;;) {
    for (int i = 0; i < width; ++i) {
      const auto column = static_cast<size_t>(i);
      convert_cell(stmt, i, kinds[column], result.columns[column], rows);
    }
    rows.end_row();
    if (pieces && pieces->full(rows)) hand_over(*pieces, result.columns, result.column_types, rows);
    KAVRIN_TRY(more, stmt.step());
    if (!more) break;
  }
  result.rows = std::move(rows);
  return {};
}

// Skips white space, comments and empty statements; what is left is a second statement.
bool only_blanks_and_comments(std::string_view rest) {
  // The answer is true only when the scan reaches the end of the text. A line comment without a
  // newline takes all that is left.
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const size_t end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const size_t end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;  // SQLite ends an open comment at the end
    } else {
      return false;
    }
  }
  return true;
}

// The first statement of `sql`, compiled; any statement after it is refused before anything runs.
Result<Statement> single_statement(Connection& conn, std::string_view sql) {
  // Each pass cuts one piece off the front. For "; SELECT 1; -- x" the first pass yields no
  // statement, the second compiles the SELECT, and the comment left over is accepted.
  for (;;) {
    KAVRIN_TRY(stmt, conn.prepare_next(sql));
    if (!stmt) {
      if (sql.empty()) return Statement{};
      continue;  // a leading comment or empty statement
    }
    if (!only_blanks_and_comments(sql)) return make_error(std::string(kSecondStatementText));
    return stmt;
  }
}

}  // namespace

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

Status read_rows(Connection& conn, std::string_view sql, QueryResult& result, ResultPieces* pieces) {
  KAVRIN_TRY(stmt, single_statement(conn, sql));
  if (!stmt) return {};
  // The first step is taken here because collect needs a current row. Without one the result stays
  // untouched, which run_query relies on to notice that column names are missing.
  KAVRIN_TRY(has_row, stmt.step());
  if (has_row && stmt.column_count() > 0) return collect(stmt, result, pieces);
  while (has_row) {
    KAVRIN_TRY(more, stmt.step());
    has_row = more;
  }
  return {};
}

Result<uint64_t> run_statements(Connection& conn, std::string_view sql) {
  KAVRIN_TRY(stmt, single_statement(conn, sql));
  if (!stmt) return uint64_t{0};
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so
  // it counts only when this statement changed rows.
  const int64_t before = sqlite3_total_changes64(conn.get());
  // Rows, such as those of a RETURNING clause, are stepped over; the statement must reach its end
  // for its work to be complete.
  for (;;) {
    KAVRIN_TRY(has_row, stmt.step());
    if (!has_row) break;
  }
  // After an UPDATE of 3 rows, a CREATE TABLE leaves sqlite3_changes64 at 3, but the total has not
  // moved, so the answer is 0.
  if (sqlite3_total_changes64(conn.get()) == before) return uint64_t{0};
  return static_cast<uint64_t>(sqlite3_changes64(conn.get()));
}

Result<QueryResult> SqliteDatabase::execute_query(std::string_view query, OptText table_name, OptText, OptText,
                                                  std::stop_token stop) {
  return run_query(query, std::move(table_name), std::move(stop), nullptr);
}

Status SqliteDatabase::stream_query(std::string_view query, OptText table_name, OptText, OptText,
                                    ResultPieces& sink, std::stop_token stop) {
  // Full pieces go out during the run; send_rest then receives the whole outcome, either the
  // remaining rows or the error.
  return send_rest(run_query(query, std::move(table_name), std::move(stop), &sink), sink);
}

Result<QueryResult> SqliteDatabase::run_query(std::string_view query, OptText table_name, std::stop_token stop,
                                              ResultPieces* pieces) {
  // Started before a connection is borrowed, so waiting for the pool counts towards the reported
  // time.
  const auto start = std::chrono::steady_clock::now();
  QueryInfo info = parse_query(query, std::move(table_name));
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  QueryResult result;
  if (info.is_read) {
    if (info.table_name) result.primary_keys = primary_key_columns(conn.conn(), *info.table_name);
    KAVRIN_CHECK(conn.check(read_rows(conn.conn(), query, result, pieces)));
    // Both must be empty: when streaming has handed over every row, the columns are still set and
    // must not be replaced. Otherwise the names come from the table, if one is known, each typed
    // as TEXT.
    if (result.rows.empty() && result.columns.empty()) {
      result.columns = info.table_name ? column_names(conn.conn(), *info.table_name) : std::vector<std::string>{};
      result.column_types.assign(result.columns.size(), "TEXT");
      result.rows = Rows{};
    }
    // Moved only now, since the lookups above still read the name.
    result.table_name = std::move(info.table_name);
  } else {
    auto changed = run_statements(conn.conn(), query);
    if (!changed.ok()) return conn.fail(std::move(changed).take_error());
    result.affected_rows = changed.value();
  }
  result.execution_time_ms.value = elapsed_ms(start);
  return result;
}

}  // namespace kavrin::db::sqlite
