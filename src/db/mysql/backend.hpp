#pragma once
// MySqlDatabase: the Database of MySQL and MariaDB connections, on MariaDB
// Connector/C. User statements go over the text protocol on one held
// connection; every value from outside is bound to a prepared statement.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/mysql/connection.hpp"
#include "db/mysql/pool.hpp"
#include "db/mysql/version.hpp"

namespace kavrin::mysql {

class MySqlDatabase final : public Database {
  struct Tag {};

 public:
  // Reads the server's version and, when `database` is absent or empty, its
  // current database. Never fails: a failed read leaves "0.0.0" or `database`.
  static std::shared_ptr<MySqlDatabase> create(std::shared_ptr<MySqlPool> pool, OptText database,
                                               std::stop_token stop = {});

  MySqlDatabase(Tag, std::shared_ptr<MySqlPool> pool, MySqlVersion version, OptText database)
      : pool_(std::move(pool)), version_(std::move(version)), database_(std::move(database)) {}

  const MySqlVersion& version() const { return version_; }
  const OptText& database() const { return database_; }
  MySqlPool& pool() { return *pool_; }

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
  Result<TableIndexInfo> get_table_indexes(std::string_view table, OptText catalog, OptText schema,
                                           std::stop_token stop) override;
  void close() override;

  // The table's primary-key columns in key order; any failure gives an empty list.
  std::vector<std::string> get_primary_keys(std::string_view table, const OptText& database,
                                            const OptText& schema, std::stop_token stop);

 private:
  // A connection switched to the first non-empty of `catalog`, `schema` and the
  // connection's database, for statements that name no database themselves.
  // execute_query, its rows read into `pieces` when given; the rows left over stay in the result.
  Result<QueryResult> run_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                                std::stop_token stop, ResultPieces* pieces);
  Result<MySqlSession> session_in(const OptText& catalog, const OptText& schema, std::stop_token stop);

  std::shared_ptr<MySqlPool> pool_;
  const MySqlVersion version_;
  const OptText database_;
};

// Opens the pool (its first connection opened and tested: a failure is the
// driver's text, unchanged) and builds the backend on it.
Result<std::shared_ptr<MySqlDatabase>> open_mysql_database(MySqlConnectSettings settings,
                                                           db::PoolOptions options = {});

}  // namespace kavrin::mysql
