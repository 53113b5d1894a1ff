// Row edits, table DDL, and view and routine sources.
#include <fmt/format.h>

#include "db/batched_inserter.hpp"
#include "db/edit_values.hpp"
#include "db/sqlserver/sqlserver_database.hpp"
#include "db/sqlserver/sqlserver_ddl.hpp"
#include "db/utils.hpp"
#include "db/view_source.hpp"

namespace kavrin::sqlserver {

namespace {

// The TDS tokens of the types whose cells are shown as hex.
bool is_binary_token(int token) {
  constexpr int kBinary = 0x2D, kVarBinary = 0x25, kImage = 0x22, kBigVarBinary = 0xA5, kBigBinary = 0xAD;
  return token == kBinary || token == kVarBinary || token == kImage || token == kBigVarBinary || token == kBigBinary;
}

// Learns the byte columns from the column metadata alone. The probe it serves returns no rows, so
// on_row has nothing to do.
class BinaryColumnSink final : public TdsResultSink {
 public:
  void on_columns(const std::vector<TdsColumn>& columns) override {
    for (const auto& c : columns) {
      if (is_binary_token(c.server_type)) binary.insert(c.name);
    }
  }
  void on_row(const std::vector<TdsColumn>&, const TdsRow&) override {}
  BinaryColumns binary;
};

// The gate before the probe in binary_columns: numbers, booleans, nulls and ordinary text need no
// knowledge of the column type. The is_string test has to come first, because get_ref needs a
// value that really is a string.
bool any_hex_literal(const std::vector<const Json*>& values) {
  for (const Json* v : values) {
    if (v->is_string() && looks_like_hex_literal(v->get_ref<const std::string&>())) return true;
  }
  return false;
}

// Which of the columns hold bytes, asked only when a value could be hex shown
// for bytes; a failed read counts none (the edit then reports the server's error).
BinaryColumns binary_columns(TdsClient& client, const std::string& table_name, const std::vector<std::string>& names,
                             const std::vector<const Json*>& values, std::stop_token stop) {
  // An empty set makes the statement builders write each value as an ordinary literal, and the
  // edit costs no extra round trip.
  if (!any_hex_literal(values)) return {};
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + quote_bracket(n);
  BinaryColumnSink sink;
  // TOP 0 makes the server describe the columns without reading any row. The table name goes in
  // unquoted here because row_edit_table_name has already bracketed it.
  if (!client.execute(fmt::format("SELECT TOP 0 {} FROM {}", list, table_name), sink, stop).ok()) return {};
  return std::move(sink.binary);
}

// OBJECT_DEFINITION answers one row whose cell is NULL when the object does not exist or its
// source cannot be read. That cell is not Text, so the answer is an empty string, the same as for
// no row at all.
std::string first_definition(const QueryResult& r) {
  if (r.rows.empty()) return "";
  for (size_t c = 0; c < r.columns.size(); ++c) {
    if (r.columns[c] != "Definition") continue;
    if (auto cell = r.rows.at(0, c); cell.kind == CellTag::Text) return std::string(cell.text);
    break;
  }
  return "";
}

// The INSERT of one row, in the database the client is switched to.
Result<RowEditResult> insert_on(TdsClient& client, std::string_view table, const ValueMap& row, const OptText& catalog,
                                const OptText& schema, std::stop_token stop) {
  // The two lists run in parallel. The values are pointers into `row`, so they are good only while
  // `row` lives and stays unchanged.
  std::vector<std::string> names;
  std::vector<const Json*> values;
  for (const auto& [name, value] : row) {
    names.push_back(name);
    values.push_back(&value);
  }
  // The probe runs on the same client as the INSERT, so inside a batch it belongs to the open
  // transaction and sees the same database.
  const BinaryColumns binary = binary_columns(client, row_edit_table_name(table, catalog, schema), names, values, stop);
  std::string statement = build_insert_statement(table, row, catalog, schema, binary);
  CountSink sink;
  KAVRIN_CHECK(client.execute(statement, sink, stop));
  return RowEditResult{sink.total, std::move(statement)};
}

// Reads the single number of SELECT @@TRANCOUNT. The count starts at -1 so that a missing or
// unreadable answer is not mistaken for 0, which means that no transaction is open.
class TranCountSink final : public TdsResultSink {
 public:
  void on_columns(const std::vector<TdsColumn>&) override {}
  void on_row(const std::vector<TdsColumn>&, const TdsRow& row) override {
    if (auto cell = row.cell(0); cell.ok()) {
      if (auto* n = std::get_if<int64_t>(&*cell)) count = *n;
    }
  }
  int64_t count = -1;
};

}  // namespace

// An import's rows in transactions of a few thousand rows. The connection is
// held only while a batch is open, so other work on it runs between batches.
class SqlServerDatabase::Batch final : public db::BatchTarget {
 public:
  Batch(SqlServerDatabase& db, std::string table, std::vector<std::string> columns, OptText catalog, OptText schema)
      : db_(db), table_(std::move(table)), columns_(std::move(columns)), catalog_(std::move(catalog)),
        schema_(std::move(schema)) {}

  // Takes the connection, selects the database, then opens the transaction. The order matters
  // because insert_on expects the client to be in the right database already. The empty stop
  // tokens mean that a batch cannot be cancelled in the middle of a statement.
  Status begin() override {
    KAVRIN_TRY(held, db_.hold({}));
    held_.emplace(std::move(held));
    Status begun = db_.switch_for_write(held_->client(), catalog_, {});
    NoResults none;
    if (begun.ok()) begun = held_->client().execute("BEGIN TRANSACTION", none, {});
    // Gives the connection back after a failed start. An empty held_ is also how run and rollback
    // know that no batch is open.
    if (!begun.ok()) held_.reset();
    return begun;
  }

  db::RowRun run(std::span<const CellValue> values) override {
    ValueMap row;
    // Values pair with columns by position, up to the shorter list. With three columns and two
    // values the row has two entries, and the INSERT does not mention the third column.
    for (size_t i = 0; i < values.size() && i < columns_.size(); ++i) row[columns_[i]] = to_json(values[i]);
    db::RowRun out;
    if (!held_) {
      // Outside a batch the row goes through insert_row, which takes its own hold and commits the
      // row by itself.
      auto alone = db_.insert_row(table_, std::move(row), catalog_, schema_, {});
      if (!alone.ok()) out.status = std::move(alone).take_error();
      return out;
    }
    auto inserted = insert_on(held_->client(), table_, row, catalog_, schema_, {});
    if (!inserted.ok()) {
      out.status = std::move(inserted).take_error();
      // Some errors end the whole transaction (a conversion error under XACT_ABORT, a deadlock).
      TranCountSink count;
      // A count of 0 means the server has rolled back, so the earlier rows of the batch are gone
      // too. A count of 1 means only this row failed and the batch can go on. If even this query
      // fails, the batch counts as lost.
      out.batch_lost = !held_->client().execute("SELECT @@TRANCOUNT", count, {}).ok() || count.count == 0;
    }
    return out;
  }

  // Needs an open batch, since held_ is used without a test. After a failed COMMIT the hold stays,
  // so that rollback can still reach the same connection.
  Status commit() override {
    NoResults none;
    Status committed = held_->client().execute("COMMIT TRANSACTION", none, {});
    if (committed.ok()) held_.reset();
    return committed;
  }

  void rollback() override {
    // Makes a rollback harmless after a successful commit or a failed begin, both of which leave
    // held_ empty.
    if (!held_) return;
    NoResults none;
    (void)held_->client().execute("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", none, {});
    // The connection is given back whether or not the rollback statement succeeded.
    held_.reset();
  }

 private:
  // Only a reference, so the database object has to outlive the batch.
  SqlServerDatabase& db_;
  std::string table_;
  std::vector<std::string> columns_;
  OptText catalog_, schema_;
  // Set from a successful begin until a successful commit or a rollback.
  std::optional<Hold> held_;
};

// Only builds the objects. No connection is taken until the batch's begin, or until a row is run
// without one.
Result<std::unique_ptr<RowInserter>> SqlServerDatabase::start_insert(std::string_view table,
                                                                     std::vector<std::string> columns, OptText catalog,
                                                                     OptText schema, RowOutcomeFn on_outcome,
                                                                     std::stop_token) {
  auto target = std::make_unique<Batch>(*this, std::string(table), std::move(columns), std::move(catalog),
                                        std::move(schema));
  return std::unique_ptr<RowInserter>(std::make_unique<db::BatchedInserter>(std::move(target), std::move(on_outcome)));
}

Result<RowEditResult> SqlServerDatabase::insert_row(std::string_view table, ValueMap row, OptText catalog,
                                                    OptText schema, std::stop_token stop) {
  // One hold covers both the database switch and the INSERT, so no other work can change the
  // current database between them.
  KAVRIN_TRY(held, hold(stop));
  KAVRIN_CHECK(switch_for_write(held.client(), catalog, stop));
  return insert_on(held.client(), table, row, catalog, schema, stop);
}

Result<RowEditResult> SqlServerDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                    std::string_view column, Json value, OptText catalog,
                                                    OptText schema, std::stop_token stop) {
  // Without a key the UPDATE would have no WHERE and change every row.
  if (primary_keys.empty()) return make_error("Cannot update a row without primary key values");
  KAVRIN_TRY(held, hold(stop));
  TdsClient& client = held.client();
  KAVRIN_CHECK(switch_for_write(client, catalog, stop));
  // The key columns are looked up along with the changed one, because a binary key in the WHERE
  // clause needs a 0x literal just as a new value does.
  std::vector<std::string> names{std::string(column)};
  std::vector<const Json*> values{&value};
  for (const auto& [name, key_value] : primary_keys) {
    names.push_back(name);
    values.push_back(&key_value);
  }
  const BinaryColumns binary =
      binary_columns(client, row_edit_table_name(table, catalog, schema), names, values, stop);
  std::string statement = build_update_statement(table, primary_keys, column, value, catalog, schema, binary);

  // In a transaction, so that a key that matches several rows changes none of them.
  NoResults none;
  KAVRIN_CHECK(client.execute("BEGIN TRANSACTION", none, stop));
  CountSink sink;
  Status updated = client.execute(statement, sink, stop);
  // Only exactly one changed row is kept. If the key matches three rows, total is 3, the
  // transaction is rolled back and check_one_row gets the 3; a key that matches nothing goes the
  // same way.
  const bool keep = updated.ok() && sink.total == 1;
  // An error can end the batch with the transaction still open; it never stays open on this connection.
  Status ended = client.execute(keep ? "COMMIT TRANSACTION" : "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", none, stop);
  // These checks wait until the transaction has been ended, since an earlier return would leave it
  // open. The UPDATE's own error comes first, so it is not hidden by a failure of the rollback or
  // by the row count.
  KAVRIN_CHECK(std::move(updated));
  KAVRIN_CHECK(std::move(ended));
  KAVRIN_CHECK(check_one_row(sink.total));
  return RowEditResult{sink.total, std::move(statement)};
}

Status SqlServerDatabase::create_table(TableDefinition definition, std::stop_token stop) {
  KAVRIN_TRY(affected, run_write(get_create_table_sql(definition), definition.catalog, std::move(stop)));
  (void)affected;
  return {};
}

Status SqlServerDatabase::alter_table(TableDefinition old_definition, TableDefinition new_definition,
                                      std::stop_token stop) {
  auto statements = build_alter_statements(old_definition, new_definition);
  // Equal definitions give no statements, and the call succeeds without touching the connection.
  if (statements.empty()) return {};
  KAVRIN_TRY(held, hold(stop));
  KAVRIN_CHECK(switch_for_write(held.client(), new_definition.catalog, stop));
  // The statements run one by one and no transaction is opened around them. If the third fails,
  // the first two stay applied, and the error names the statement that stopped the run.
  for (const auto& statement : statements) {
    NoResults sink;
    Status st = held.client().execute(statement, sink, stop);
    if (!st.ok()) {
      // The cancel text is passed on unchanged, because it is recognized by comparing the whole
      // text; the "Failed:" wrapper would break that comparison.
      if (st.error() == kQueryCancelledText) return st;
      return make_error(fmt::format("Failed: {}\nError: {}", statement, st.error()));
    }
  }
  return {};
}

Result<std::string> SqlServerDatabase::generate_table_sql(std::optional<TableDefinition> old_definition,
                                                          TableDefinition new_definition, std::stop_token) {
  return generate_table_sql_text(old_definition, new_definition);
}

Result<ViewDefinition> SqlServerDatabase::get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                                              std::stop_token stop) {
  // The schema actually used is also put into the answer, so saving the definition again goes to
  // the same place.
  std::string schema_name = schema ? *schema : std::string(kDefaultSchema);
  KAVRIN_TRY(result, execute_query(object_definition_query(schema_name, name), std::nullopt, catalog, std::nullopt,
                                   std::move(stop)));
  return ViewDefinition{std::string(name), first_definition(result), std::nullopt, schema_name};
}

// Uses the same query as a view, since OBJECT_DEFINITION does not depend on the kind of object.
// The routine type is handed back as the caller gave it.
Result<RoutineDefinition> SqlServerDatabase::get_routine_definition(std::string_view name,
                                                                    std::string_view routine_type, OptText catalog,
                                                                    OptText schema, std::stop_token stop) {
  std::string schema_name = schema ? *schema : std::string(kDefaultSchema);
  KAVRIN_TRY(result, execute_query(object_definition_query(schema_name, name), std::nullopt, catalog, std::nullopt,
                                   std::move(stop)));
  return RoutineDefinition{std::string(name), std::string(routine_type), first_definition(result), std::nullopt,
                           schema_name};
}

Status SqlServerDatabase::save_view(ViewDefinition definition, std::stop_token stop) {
  // Any other text becomes the body of CREATE OR ALTER VIEW, which the server refuses unless it is a
  // query; a CREATE of another object would make that object instead.
  if (read_view_source(definition.definition, DbType::SQLServer).kind == ViewSource::Kind::CreateOther) {
    return make_error(std::string(kNotAViewDefinition));
  }
  std::string statement = build_create_or_alter(definition.definition, "VIEW", definition.schema, definition.name);
  // The catalog travels separately because CREATE VIEW has to start its batch and its name cannot
  // carry a database prefix.
  KAVRIN_TRY(affected, run_write(statement, definition.catalog, std::move(stop)));
  (void)affected;
  return {};
}

Status SqlServerDatabase::save_routine(RoutineDefinition definition, std::stop_token stop) {
  // The routine type supplies the keyword, such as PROCEDURE or FUNCTION, when
  // build_create_or_alter has to write the header itself.
  std::string statement =
      build_create_or_alter(definition.definition, definition.routine_type, definition.schema, definition.name);
  KAVRIN_TRY(affected, run_write(statement, definition.catalog, std::move(stop)));
  (void)affected;
  return {};
}

}  // namespace kavrin::sqlserver
