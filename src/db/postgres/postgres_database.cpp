#include "db/postgres/postgres_database.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/postgres/value_conversion.hpp"
#include "db/session_state.hpp"
#include "db/utils.hpp"

namespace kavrin::db::postgres {

namespace {

bool has_text(const OptText& s) { return s && !s->empty(); }

}  // namespace

PostgreSqlDatabase::PostgreSqlDatabase(std::shared_ptr<PgPool> pool, OptText database)
    : pool_(std::move(pool)), database_(std::move(database)) {}

PostgreSqlDatabase::Held::~Held() {
  if (!lease_) return;
  lease_->end_open_transaction();
  if (lease_->poisoned() || !lease_->restore_session()) lease_.discard();
}

Result<PostgreSqlDatabase::Held> PostgreSqlDatabase::acquire(const std::stop_token& stop) {
  auto lease = pool_->acquire(stop);
  if (!lease.ok()) {
    if (stop.stop_requested()) return query_cancelled();
    return std::move(lease).take_error();
  }
  return Held(std::move(lease).value());
}

Status use_schema(PgConnection& conn, const OptText& schema, const std::stop_token& stop) {
  if (has_text(schema)) {
    auto set = conn.execute("SET search_path TO " + quote_double(*schema), {}, stop);
    if (!set.ok()) return std::move(set).take_error();
    return {};
  }
  auto reset = conn.execute("RESET search_path", {}, stop);
  if (!reset.ok()) return std::move(reset).take_error();
  return {};
}

Result<QueryResult> PostgreSqlDatabase::read_result(PgConnection& conn, std::string_view sql, const Params& params,
                                                    const std::stop_token& stop, ResultPieces* pieces) {
  QueryResult result;
  std::vector<Oid> oids;
  std::vector<CellKind> kinds;
  size_t width = 0;
  bool handed = false;
  auto on_header = [&](const PGresult& r) {
    width = static_cast<size_t>(PQnfields(&r));
    result.columns.reserve(width);
    for (size_t i = 0; i < width; ++i) {
      result.columns.emplace_back(PQfname(&r, static_cast<int>(i)));
      const Oid oid = PQftype(&r, static_cast<int>(i));
      oids.push_back(oid);
      auto builtin = builtin_type_name(oid);
      kinds.push_back(builtin ? cell_kind_for(*builtin) : CellKind::Text);
      if (pieces) result.column_types.emplace_back(builtin ? *builtin : std::string_view{});
    }
    // Pieces go out while this connection is busy: other types are named on another connection
    // of the pool (the names do not depend on its search path), so they are the whole result's.
    if (pieces && std::any_of(result.column_types.begin(), result.column_types.end(),
                              [](const std::string& t) { return t.empty(); })) {
      if (auto other = acquire(stop); other.ok()) {
        for (size_t i = 0; i < width; ++i) {
          if (result.column_types[i].empty()) result.column_types[i] = type_names_.name_of(oids[i], **other);
        }
      }
    }
    result.rows.set_width(width);
  };
  auto on_row = [&](const PGresult& r) {
    auto* row = const_cast<PGresult*>(&r);
    for (size_t i = 0; i < width; ++i) {
      const int col = static_cast<int>(i);
      // Only an empty value can be NULL: the others spare the call.
      const auto length = static_cast<size_t>(PQgetlength(row, 0, col));
      if (length == 0 && PQgetisnull(row, 0, col)) {
        result.rows.push_null();
      } else {
        convert_cell(kinds[i], std::string_view(PQgetvalue(row, 0, col), length), result.rows);
      }
    }
    result.rows.end_row();
    if (pieces && pieces->full(result.rows)) {
      hand_over(*pieces, result.columns, result.column_types, result.rows);
      handed = true;
    }
  };
  KAVRIN_CHECK(conn.stream(sql, params, stop, on_header, on_row));
  if (pieces) {
    if (!handed && result.rows.empty()) {
      result.columns.clear();
      result.column_types.clear();
    }
    return result;
  }
  if (result.rows.empty()) {
    result.columns.clear();
    result.rows = Rows{};
    return result;
  }
  // Types outside the built-in table are named by the catalog, now that the connection is idle.
  result.column_types.reserve(oids.size());
  for (Oid oid : oids) result.column_types.push_back(type_names_.name_of(oid, conn));
  return result;
}

std::vector<std::string> PostgreSqlDatabase::primary_keys_on(PgConnection& conn, std::string_view table,
                                                             const std::stop_token& stop) {
  // Resolved through the search path just set, as the statement's own table is.
  auto found = conn.query(
      "SELECT a.attname::text FROM pg_catalog.pg_index i "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
      "WHERE i.indrelid = to_regclass($1::text) AND i.indisprimary "
      "ORDER BY array_position(i.indkey::int2[], a.attnum)",
      {quote_double(table)}, stop);
  std::vector<std::string> names;
  if (!found.ok()) return names;
  for (int r = 0; r < PQntuples(found->get()); ++r) names.emplace_back(PQgetvalue(found->get(), r, 0));
  return names;
}

std::vector<std::string> PostgreSqlDatabase::columns_on(PgConnection& conn, std::string_view table,
                                                        const std::stop_token& stop) {
  auto found = conn.query(
      "SELECT a.attname::text FROM pg_catalog.pg_attribute a "
      "WHERE a.attrelid = to_regclass($1::text) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
      {quote_double(table)}, stop);
  std::vector<std::string> names;
  if (!found.ok()) return names;
  for (int r = 0; r < PQntuples(found->get()); ++r) names.emplace_back(PQgetvalue(found->get(), r, 0));
  return names;
}

Result<QueryResult> PostgreSqlDatabase::execute_query(std::string_view query, OptText table_name, OptText /*database*/,
                                                      OptText schema, std::stop_token stop) {
  return run_query(query, std::move(table_name), std::move(schema), std::move(stop), nullptr);
}

Status PostgreSqlDatabase::stream_query(std::string_view query, OptText table_name, OptText /*database*/,
                                        OptText schema, ResultPieces& sink, std::stop_token stop) {
  return send_rest(run_query(query, std::move(table_name), std::move(schema), std::move(stop), &sink), sink);
}

Result<QueryResult> PostgreSqlDatabase::run_query(std::string_view query, OptText table_name, OptText schema,
                                                  std::stop_token stop, ResultPieces* pieces) {
  const auto start = std::chrono::steady_clock::now();
  QueryInfo info = parse_query(query, std::move(table_name));
  KAVRIN_TRY(conn, acquire(stop));

  // A database name is no schema: only a named schema changes the path; otherwise the server's
  // default path is put back, so tables in public are found.
  if (!info.upper_query.starts_with("SET SEARCH_PATH")) {
    Status switched = use_schema(*conn, schema, stop);
    if (!switched.ok()) {
      if (has_text(schema)) {
        return make_error(fmt::format("Failed to switch schema context to `{}`: {}", *schema, switched.error()));
      }
      return make_error(fmt::format("Failed to restore the default search path: {}", switched.error()));
    }
  }

  if (!info.is_read) {
    StatementOutcome outcome;
    Status ran = conn->stream(query, {}, stop, nullptr, nullptr, &outcome);
    conn->note_session_change(info.upper_query);
    KAVRIN_CHECK(std::move(ran));
    QueryResult result;
    result.affected_rows = outcome.affected_rows;
    result.execution_time_ms.value = elapsed_ms(start);
    note_session_message(result, info.upper_query);
    return result;
  }

  std::vector<std::string> primary_keys;
  if (info.table_name) primary_keys = primary_keys_on(*conn, *info.table_name, stop);

  auto read = read_result(*conn, query, {}, stop, pieces);
  conn->note_session_change(info.upper_query);
  if (!read.ok()) {
    if (text::to_lower(read.error()).find("no database selected") != std::string::npos) {
      return make_error("No database selected. Please specify a database in your connection settings.");
    }
    return read;
  }
  QueryResult result = std::move(read).value();
  if (result.rows.empty() && result.columns.empty() && info.table_name) {
    result.columns = columns_on(*conn, *info.table_name, stop);
    result.column_types.assign(result.columns.size(), "TEXT");
  }
  result.primary_keys = std::move(primary_keys);
  result.table_name = std::move(info.table_name);
  result.execution_time_ms.value = elapsed_ms(start);
  note_session_message(result, info.upper_query);
  return result;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void PostgreSqlDatabase::close() { pool_->close(); }

namespace {

Result<std::shared_ptr<PostgreSqlDatabase>> open_with(PgPool::Opener opener, OptText database, PoolOptions options) {
  auto pool = PgPool::create(options, std::move(opener), [](PgConnection& conn) { return conn.ping(); });
  if (!pool.ok()) return std::move(pool).take_error();
  return std::make_shared<PostgreSqlDatabase>(std::move(pool).value(), std::move(database));
}

}  // namespace

Result<std::shared_ptr<PostgreSqlDatabase>> open_postgres_database(const std::string& url, OptText database,
                                                                   PoolOptions options) {
  return open_with([url] { return PgConnection::open_url(url); }, std::move(database), options);
}

Result<std::shared_ptr<PostgreSqlDatabase>> open_postgres_database(const PgSettings& settings, PoolOptions options) {
  return open_with([settings] { return PgConnection::open(settings); }, settings.database, options);
}

}  // namespace kavrin::db::postgres
