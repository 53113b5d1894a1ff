/*
 * Declares a Database for tests whose statement answers come from callbacks and whose other
 * operations leave a readable trace. A test sets the callbacks and objects first, hands the fake
 * to the code under test, then checks the counters and recorded(). The counters are atomic and the
 * log has a mutex, while the callbacks and objects have no lock and must be in place before other
 * threads use them.
 */
#pragma once
// A Database whose answers the test sets; records what it was asked.

#include <atomic>
#include <functional>
#include <mutex>

#include "db/database.hpp"

namespace kavrin::testing {

class FakeDatabase : public Database {
 public:
  // When empty, execute_query answers with the statement text itself; when set, it receives the
  // caller's stop token and can react to a cancellation.
  std::function<Result<QueryResult>(std::string_view, std::stop_token)> on_execute;
  // Runs a statement in pieces; without it, the whole answer of execute_query is the one piece.
  std::function<Status(std::string_view, ResultPieces&, std::stop_token)> on_stream;
  // Handed out as a copy by get_objects, which leaves no entry in calls.
  std::vector<DbObject> objects;
  std::atomic<int> close_calls{0};
  std::atomic<int> execute_calls{0};
  // Guards calls; record() and recorded() take it, so a test that reads calls directly while other
  // threads run has to hold it too.
  std::mutex mutex;
  std::vector<std::string> calls;  // "name(args)" of the forwarding operations

  Result<QueryResult> execute_query(std::string_view query, OptText, OptText, OptText, std::stop_token stop) override;
  Status stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                      ResultPieces& sink, std::stop_token stop) override;
  Result<QueryResult> get_table_list(OptText catalog, OptText schema, std::stop_token) override;
  Result<QueryResult> get_routine_list(OptText catalog, OptText schema, std::stop_token) override;
  Result<std::vector<DbObject>> get_objects(std::stop_token) override { return objects; }
  Result<RowEditResult> update_row(std::string_view table, ValueMap keys, std::string_view column, Json value,
                                   OptText catalog, OptText schema, std::stop_token) override;
  Result<RowEditResult> insert_row(std::string_view table, ValueMap row, OptText catalog, OptText schema,
                                   std::stop_token) override;
  Result<TableDefinition> get_table_definition(std::string_view table, OptText, OptText, std::stop_token) override;
  Status create_table(TableDefinition, std::stop_token) override;
  Status alter_table(TableDefinition, TableDefinition, std::stop_token) override;
  Result<std::string> generate_table_sql(std::optional<TableDefinition>, TableDefinition, std::stop_token) override;
  Result<RoutineDefinition> get_routine_definition(std::string_view, std::string_view, OptText, OptText,
                                                   std::stop_token) override;
  Status save_routine(RoutineDefinition, std::stop_token) override;
  Result<ViewDefinition> get_view_definition(std::string_view, OptText, OptText, std::stop_token) override;
  Status save_view(ViewDefinition, std::stop_token) override;
  void close() override { ++close_calls; }

  std::vector<std::string> recorded();

 private:
  void record(std::string call);
};

// "absent" or the text in quotes, to make calls readable in assertions.
std::string show(const OptText& t);

}  // namespace kavrin::testing
