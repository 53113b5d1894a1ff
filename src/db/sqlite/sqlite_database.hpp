#pragma once
// The Database of a SQLite file: every operation borrows a pooled connection
// (foreign keys on, a busy timeout) and holds no other state.

#include <memory>
#include <mutex>
#include <string_view>

#include "db/connection_pool.hpp"
#include "db/database.hpp"
#include "db/sqlite/sqlite_handle.hpp"

namespace kavrin::db::sqlite {

using SqlitePool = ConnectionPool<Connection>;

inline constexpr std::string_view kRoutinesNotSupported =
    "Stored procedures and functions are not supported in SQLite via SQL.";

class SqliteDatabase final : public Database {
 public:
  // `anchor` keeps a shared in-memory database alive while the pool's own
  // connections come and go; null for a file.
  SqliteDatabase(std::shared_ptr<SqlitePool> pool, std::unique_ptr<Connection> anchor);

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
  void close() override;

  SqlitePool& pool() { return *pool_; }

 private:
  // execute_query, its rows read into `pieces` when given; the rows left over stay in the result.
  Result<QueryResult> run_query(std::string_view query, OptText table_name, std::stop_token stop,
                                ResultPieces* pieces);

  std::shared_ptr<SqlitePool> pool_;
  std::mutex anchor_mutex_;
  std::unique_ptr<Connection> anchor_;
};

// Opens the database file at `path` as written (":memory:" gives one in-memory
// database shared by the whole pool). A missing file is not created. The first
// connection is opened and checked before this returns; its failure is
// SQLite's error text, unchanged.
Result<std::shared_ptr<SqliteDatabase>> open_sqlite_database(std::string_view path, PoolOptions options = {});

}  // namespace kavrin::db::sqlite
