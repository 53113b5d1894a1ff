/*
 * Stands in for a real Database in tests, with scripted answers and a log of calls. Running a
 * statement goes to a callback when the test has set one; otherwise execute_query echoes the
 * statement back and stream_query falls back to the base class. The list, row, table, routine and
 * view operations write a line of text through record() and return a fixed success. That log is
 * guarded by mutex, so recorded() can be read while other threads are still calling in.
 */
#include "fakes/fake_database.hpp"

#include <fmt/format.h>

namespace kavrin::testing {

// An empty text shows as '' and a missing one as absent, so an assertion can tell the two apart.
std::string show(const OptText& t) { return t ? "'" + *t + "'" : "absent"; }

void FakeDatabase::record(std::string call) {
  std::lock_guard lock(mutex);
  calls.push_back(std::move(call));
}

std::vector<std::string> FakeDatabase::recorded() {
  std::lock_guard lock(mutex);
  return calls;
}

Status FakeDatabase::stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                                  ResultPieces& sink, std::stop_token stop) {
  // The callback sees the statement, sink and stop token; the table, database and schema names
  // reach only the base class.
  if (on_stream) return on_stream(query, sink, stop);
  return Database::stream_query(query, std::move(table_name), std::move(database), std::move(schema), sink, stop);
}

Result<QueryResult> FakeDatabase::execute_query(std::string_view query, OptText, OptText, OptText,
                                                std::stop_token stop) {
  // Counted before the callback runs, so a call that fails or is still blocked inside it already
  // shows in execute_calls.
  ++execute_calls;
  if (on_execute) return on_execute(query, stop);
  QueryResult r;
  // The default answer is one TEXT column with one row holding the statement itself: "SELECT 1"
  // comes back as a cell reading SELECT 1.
  r.columns = {"q"};
  r.column_types = {"TEXT"};
  r.rows.set_width(1);
  r.rows.add_row({std::string(query)});
  return r;
}

Result<QueryResult> FakeDatabase::get_table_list(OptText catalog, OptText schema, std::stop_token) {
  record(fmt::format("get_table_list({}, {})", show(catalog), show(schema)));
  return QueryResult{};
}

Result<QueryResult> FakeDatabase::get_routine_list(OptText catalog, OptText schema, std::stop_token) {
  record(fmt::format("get_routine_list({}, {})", show(catalog), show(schema)));
  return QueryResult{};
}

Result<RowEditResult> FakeDatabase::update_row(std::string_view table, ValueMap keys, std::string_view column,
                                               Json value, OptText catalog, OptText schema, std::stop_token) {
  // Keys are logged by number and the value as JSON, so a text value keeps its quotes:
  // update_row(t, 1 keys, name, "x", absent, 'public').
  record(fmt::format("update_row({}, {} keys, {}, {}, {}, {})", table, keys.size(), column, value.dump(),
                     show(catalog), show(schema)));
  return RowEditResult{1, "UPDATE"};
}

Result<RowEditResult> FakeDatabase::insert_row(std::string_view table, ValueMap row, OptText catalog, OptText schema,
                                               std::stop_token) {
  record(fmt::format("insert_row({}, {} values, {}, {})", table, row.size(), show(catalog), show(schema)));
  return RowEditResult{1, "INSERT"};
}

Result<TableDefinition> FakeDatabase::get_table_definition(std::string_view table, OptText, OptText,
                                                           std::stop_token) {
  record(fmt::format("get_table_definition({})", table));
  return TableDefinition{std::string(table)};
}

Status FakeDatabase::create_table(TableDefinition d, std::stop_token) {
  record("create_table(" + d.name + ")");
  return {};
}

Status FakeDatabase::alter_table(TableDefinition a, TableDefinition b, std::stop_token) {
  record("alter_table(" + a.name + ", " + b.name + ")");
  return {};
}

Result<std::string> FakeDatabase::generate_table_sql(std::optional<TableDefinition> old_definition,
                                                     TableDefinition d, std::stop_token) {
  // With no old definition the first argument reads none, which keeps a create distinguishable
  // from a change between two definitions.
  record(fmt::format("generate_table_sql({}, {})", old_definition ? old_definition->name : "none", d.name));
  return std::string("CREATE TABLE");
}

Result<RoutineDefinition> FakeDatabase::get_routine_definition(std::string_view name, std::string_view type, OptText,
                                                               OptText, std::stop_token) {
  record(fmt::format("get_routine_definition({}, {})", name, type));
  return RoutineDefinition{std::string(name), std::string(type), "BODY"};
}

Status FakeDatabase::save_routine(RoutineDefinition d, std::stop_token) {
  record("save_routine(" + d.name + ")");
  return {};
}

Result<ViewDefinition> FakeDatabase::get_view_definition(std::string_view name, OptText, OptText, std::stop_token) {
  record(fmt::format("get_view_definition({})", name));
  return ViewDefinition{std::string(name), "SELECT 1"};
}

Status FakeDatabase::save_view(ViewDefinition d, std::stop_token) {
  record("save_view(" + d.name + ")");
  return {};
}

}  // namespace kavrin::testing
