#pragma once
// The MongoDB backend. Collections stand where tables are: a query names a
// collection and gives a JSON filter, documents come back as JSON objects, a
// row edit inserts or updates one document, designing a table creates a
// collection. Views and routines do not exist.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "db/mongo/client_pool.hpp"
#include "db/mongo/query_text.hpp"

namespace kavrin::mongo {

inline constexpr std::string_view kNoViewsText = "MongoDB does not support SQL views";
inline constexpr std::string_view kNoRoutinesText = "MongoDB does not support stored routines";

// The map as compact JSON, keys in the map's own order.
std::string compact_map_json(const ValueMap& map);

// The shell-style display texts of the row edits.
std::string insert_display_text(std::string_view collection, const ValueMap& row);
std::string update_display_text(std::string_view collection, const ValueMap& keys, std::string_view column);

class MongoDatabase final : public Database {
 public:
  // Parses the connection text, names the application "Kavrinex" and creates
  // the clients. Nothing reaches the server until the first operation;
  // `connect_limit` bounds the driver's connect and server selection.
  static Result<std::shared_ptr<MongoDatabase>> create(std::string_view connection_text, std::string database_name,
                                                       std::chrono::milliseconds connect_limit = {});

  const std::string& database_name() const { return database_name_; }

  Result<QueryResult> execute_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                                    std::stop_token stop) override;
  Status stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                      ResultPieces& sink, std::stop_token stop) override;
  Result<QueryResult> get_table_list(OptText catalog, OptText schema, std::stop_token stop) override;
  Result<QueryResult> get_routine_list(OptText catalog, OptText schema, std::stop_token stop) override;
  Result<std::vector<DbObject>> get_objects(std::stop_token stop) override;
  Result<RowEditResult> update_row(std::string_view table, ValueMap primary_keys, std::string_view column,
                                   Json value, OptText catalog, OptText schema, std::stop_token stop) override;
  Result<RowEditResult> insert_row(std::string_view table, ValueMap row, OptText catalog, OptText schema,
                                   std::stop_token stop) override;
  Result<std::unique_ptr<RowInserter>> start_insert(std::string_view table, std::vector<std::string> columns,
                                                    OptText catalog, OptText schema, RowOutcomeFn on_outcome,
                                                    std::stop_token stop) override;
  Result<TableDefinition> get_table_definition(std::string_view table, OptText catalog, OptText schema,
                                               std::stop_token stop) override;
  Status create_table(TableDefinition definition, std::stop_token stop) override;
  Status alter_table(TableDefinition old_definition, TableDefinition new_definition, std::stop_token stop) override;
  Result<std::string> generate_table_sql(std::optional<TableDefinition> old_definition,
                                         TableDefinition new_definition, std::stop_token stop) override;
  Result<RoutineDefinition> get_routine_definition(std::string_view name, std::string_view routine_type,
                                                   OptText catalog, OptText schema, std::stop_token stop) override;
  Status save_routine(RoutineDefinition definition, std::stop_token stop) override;
  Result<ViewDefinition> get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                             std::stop_token stop) override;
  Status save_view(ViewDefinition definition, std::stop_token stop) override;
  // Creating the clients reaches no server, so a test asks the server itself.
  Status ping(std::stop_token stop) override;
  void close() override;

 private:
  // execute_query, its documents read into `pieces` when given; the rest stay in the result.
  Result<QueryResult> run_query(std::string_view query, OptText database, OptText schema, std::stop_token stop,
                                ResultPieces* pieces);
  MongoDatabase(std::string database_name, std::shared_ptr<ClientPool> clients)
      : database_name_(std::move(database_name)), clients_(std::move(clients)) {}

  // The first argument that is present, even when empty, else the
  // connection's database.
  std::string choose_database(const OptText& first, const OptText& second) const;
  Result<std::vector<std::string>> collection_names(std::stop_token stop);
  // The driver takes names as C strings, so one holding a NUL would name
  // another database or collection, and it aborts on an empty collection name.
  static Status check_names(std::string_view database, std::string_view collection);

  const std::string database_name_;
  const std::shared_ptr<ClientPool> clients_;
};

}  // namespace kavrin::mongo
