// Running one statement into a QueryResult, and the key and column lookups.
#include <chrono>

#include <fmt/format.h>

#include "db/sqlserver/sqlserver_database.hpp"
#include "db/sqlserver/sqlserver_ddl.hpp"
#include "db/sqlserver/sqlserver_values.hpp"
#include "db/utils.hpp"

namespace kavrin::sqlserver {

namespace {

// KEY_COLUMN_USAGE also lists unique and foreign keys, so the IsPrimaryKey test picks out the
// wanted constraint. @p1 is the table and @p2 the schema, the order in which get_columns_internal
// passes them.
constexpr std::string_view kPrimaryKeyStatement =
    "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE "
    "OBJECTPROPERTY(OBJECT_ID(CONSTRAINT_SCHEMA + '.' + CONSTRAINT_NAME), 'IsPrimaryKey') = 1 "
    "AND TABLE_NAME = @p1 AND TABLE_SCHEMA = @p2";

// Supplies headings in table order when a query brought no columns. It takes the same two
// parameters as the statement above.
constexpr std::string_view kColumnStatement =
    "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = @p1 AND TABLE_SCHEMA = @p2 "
    "ORDER BY ORDINAL_POSITION";

// Keeps the first result set's columns; rows of every result set are read by
// those names, each name taking the first column of the row that has it.
class QuerySink final : public TdsResultSink {
 public:
  // With null pieces all rows stay in this sink; otherwise they are handed over in portions as
  // they arrive.
  explicit QuerySink(ResultPieces* pieces) : pieces_(pieces) {}

  void on_columns(const std::vector<TdsColumn>& columns) override {
    // Only the first result set that has columns fixes the names, types and row width. Later sets
    // have to fit into them.
    if (names.empty()) {
      for (const auto& c : columns) {
        names.push_back(c.name);
        types.push_back(tds_type_name(c.server_type, c.server_length));
      }
      rows.set_width(names.size());
    }
    // Rebuilt for each result set. With held names id and name, a later set of name and total
    // gives -1 and 0: id has no source and name is read from column 0.
    source_.assign(names.size(), -1);
    for (size_t i = 0; i < names.size(); ++i) {
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].name == names[i]) {
          source_[i] = static_cast<int>(c);
          break;
        }
      }
    }
  }

  void on_row(const std::vector<TdsColumn>&, const TdsRow& row) override {
    if (names.empty()) return rows.end_row();
    for (size_t i = 0; i < names.size(); ++i) {
      // A missing column still gets a cell, because each row must have exactly as many cells as
      // there are names.
      if (source_[i] < 0) {
        rows.push_cell(decode_error_cell(names[i], fmt::format("no column named '{}' in this row", names[i])));
        continue;
      }
      // A value that cannot be decoded becomes error text in its own cell, and the rest of the row
      // and the query carry on.
      if (auto appended = row.append_cell(source_[i], rows); !appended.ok())
        rows.push_cell(decode_error_cell(names[i], appended.error()));
    }
    if (pieces_ && pieces_->full(rows)) {
      hand_over(*pieces_, names, types, rows);
      handed = true;
    }
  }

  // Counts add up over all statements of the query: an UPDATE of 2 rows and a DELETE of 3 give 5.
  void on_count(int64_t n) override { affected += static_cast<uint64_t>(n); }

  std::vector<std::string> names;
  std::vector<std::string> types;
  Rows rows;
  bool handed = false;  // some rows went to the pieces
  uint64_t affected = 0;

 private:
  ResultPieces* pieces_;
  std::vector<int> source_;  // per held name: the column of the current result set, or -1
};

// Collects the first cell of each row when it is text; nulls and other kinds are skipped.
class FirstColumnTexts final : public TdsResultSink {
 public:
  void on_columns(const std::vector<TdsColumn>&) override {}
  void on_row(const std::vector<TdsColumn>& columns, const TdsRow& row) override {
    if (columns.empty()) return;
    auto cell = row.cell(0);
    if (cell.ok())
      if (auto* s = std::get_if<std::string>(&cell.value())) texts.push_back(std::move(*s));
  }
  std::vector<std::string> texts;
};

}  // namespace

Result<std::vector<std::string>> SqlServerDatabase::get_columns_internal(std::string_view statement,
                                                                         std::string_view table,
                                                                         const OptText& schema, std::stop_token stop) {
  KAVRIN_TRY(held, hold(stop));
  FirstColumnTexts sink;
  // The order has to match @p1 and @p2 in the two lookup statements.
  std::vector<std::string> params{std::string(table), schema ? *schema : std::string(kDefaultSchema)};
  KAVRIN_CHECK(held.client().execute_with_params(statement, params, sink, std::move(stop)));
  return std::move(sink.texts);
}

Result<QueryResult> SqlServerDatabase::execute_query(std::string_view query, OptText table_name, OptText database,
                                                     OptText schema, std::stop_token stop) {
  return run_query(query, std::move(table_name), std::move(database), std::move(schema), std::move(stop), nullptr);
}

Status SqlServerDatabase::stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                                       ResultPieces& pieces, std::stop_token stop) {
  // The returned result carries the rows that were not yet handed over, and send_rest deals with
  // those.
  return send_rest(
      run_query(query, std::move(table_name), std::move(database), std::move(schema), std::move(stop), &pieces),
      pieces);
}

Result<QueryResult> SqlServerDatabase::run_query(std::string_view query, OptText table_name, OptText database,
                                                 OptText schema, std::stop_token stop, ResultPieces* pieces) {
  QueryInfo info = parse_query(query, std::move(table_name));
  auto start = std::chrono::steady_clock::now();
  QuerySink sink(pieces);
  {
    // The hold ends with this block, because the key and column lookups below each take their own.
    KAVRIN_TRY(held, hold(stop));
    auto context = get_effective_context(database, schema, configured_database_);
    // A query that itself starts with USE picks its own database, so no switch is made ahead of
    // it.
    if (context && !info.upper_query.starts_with("USE ")) KAVRIN_CHECK(switch_context(held.client(), *context, stop));
    KAVRIN_CHECK(held.client().execute(query, sink, stop));
  }

  std::vector<std::string> primary_keys;
  std::vector<std::string> fallback;
  if (info.table_name) {
    // A failed lookup only means that no keys are reported; the query itself has already
    // succeeded.
    primary_keys = get_columns_internal(kPrimaryKeyStatement, *info.table_name, schema, stop).value_or({});
    // Looks at handed as well, since a streamed result can have an empty sink although it had
    // rows.
    if (sink.rows.empty() && !sink.handed)
      fallback = get_columns_internal(kColumnStatement, *info.table_name, schema, stop).value_or({});
  }

  QueryResult result;
  // Names sent by the server win even when there were no rows. The looked-up columns are used only
  // when the server described none.
  if (!sink.names.empty()) {
    result.columns = std::move(sink.names);
    result.column_types = std::move(sink.types);
    result.rows = std::move(sink.rows);
  } else {
    result.columns = std::move(fallback);
    result.column_types.assign(result.columns.size(), "TEXT");
    result.rows.set_width(result.columns.size());
  }
  result.affected_rows = sink.affected;
  // The time includes waiting for the connection and the lookups, cut to whole milliseconds: 1.9
  // ms is shown as 1.
  auto elapsed = std::chrono::steady_clock::now() - start;
  result.execution_time_ms.value =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  result.primary_keys = std::move(primary_keys);
  result.table_name = std::move(info.table_name);
  return result;
}

}  // namespace kavrin::sqlserver
