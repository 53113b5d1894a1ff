#pragma once
// The Database implementation for Microsoft SQL Server: one TDS connection,
// used by one operation at a time in the order the operations arrive.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "db/database.hpp"
#include "db/sqlserver/tds_client.hpp"

namespace kavrin::sqlserver {

// A mutual-exclusion lock that admits waiters in their order of arrival; a
// waiter whose stop token fires leaves the queue.
class FifoLock {
 public:
  bool lock(std::stop_token stop);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable_any turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> abandoned_;
};

class SqlServerDatabase final : public Database, public std::enable_shared_from_this<SqlServerDatabase> {
 public:
  // Logs in with the connection's host, port, user, password and database
  // over TLS; the other fields are not read.
  static Result<std::shared_ptr<SqlServerDatabase>> create(const ConnectionConfig& config, const TlsOptions& tls = {},
                                                           int login_timeout_seconds = 15);

  Result<QueryResult> execute_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                                    std::stop_token stop) override;
  Status stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                      ResultPieces& sink, std::stop_token stop) override;
  Result<QueryResult> get_table_list(OptText catalog, OptText schema, std::stop_token stop) override;
  Result<QueryResult> get_routine_list(OptText catalog, OptText schema, std::stop_token stop) override;
  Result<std::vector<DbObject>> get_objects(std::stop_token stop) override;
  Result<RowEditResult> update_row(std::string_view table, ValueMap primary_keys, std::string_view column, Json value,
                                   OptText catalog, OptText schema, std::stop_token stop) override;
  Result<RowEditResult> insert_row(std::string_view table, ValueMap row, OptText catalog, OptText schema,
                                   std::stop_token stop) override;
  Result<std::unique_ptr<RowInserter>> start_insert(std::string_view table, std::vector<std::string> columns,
                                                    OptText catalog, OptText schema, RowOutcomeFn on_outcome,
                                                    std::stop_token stop) override;
  Result<TableDefinition> get_table_definition(std::string_view table, OptText catalog, OptText schema,
                                               std::stop_token stop) override;
  Status create_table(TableDefinition definition, std::stop_token stop) override;
  Status alter_table(TableDefinition old_definition, TableDefinition new_definition, std::stop_token stop) override;
  Result<std::string> generate_table_sql(std::optional<TableDefinition> old_definition, TableDefinition new_definition,
                                         std::stop_token stop) override;
  Result<RoutineDefinition> get_routine_definition(std::string_view name, std::string_view routine_type,
                                                   OptText catalog, OptText schema, std::stop_token stop) override;
  Status save_routine(RoutineDefinition definition, std::stop_token stop) override;
  Result<ViewDefinition> get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                             std::stop_token stop) override;
  Status save_view(ViewDefinition definition, std::stop_token stop) override;
  void close() override;

  const OptText& configured_database() const { return configured_database_; }

 private:
  class Batch;
  // execute_query, its rows read into `pieces` when given; the rows left over stay in the result.
  Result<QueryResult> run_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                                std::stop_token stop, ResultPieces* pieces);
  SqlServerDatabase(OptText configured_database, std::unique_ptr<TdsClient> client);

  // The client slot, held: the lock is released when the hold ends.
  class Hold {
   public:
    Hold(FifoLock& lock, TdsClient& client) : lock_(&lock), client_(&client) {}
    Hold(Hold&& other) noexcept : lock_(other.lock_), client_(other.client_) { other.lock_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (lock_) lock_->unlock();
    }
    TdsClient& client() const { return *client_; }

   private:
    FifoLock* lock_;
    TdsClient* client_;
  };
  // Waits for the lock; "Connection closed" when the slot is empty.
  Result<Hold> hold(std::stop_token stop);

  Status switch_context(TdsClient& client, const std::string& context, std::stop_token stop);
  // Switches to the database a write names, else the configured one, else
  // the login's, so a switch left by an earlier query does not redirect it.
  Status switch_for_write(TdsClient& client, const OptText& catalog, std::stop_token stop);
  Result<uint64_t> run_write(const std::string& statement, const OptText& catalog, std::stop_token stop);

  Result<std::vector<std::string>> get_columns_internal(std::string_view statement, std::string_view table,
                                                        const OptText& schema, std::stop_token stop);

  OptText configured_database_;
  std::string login_database_;
  FifoLock lock_;
  std::unique_ptr<TdsClient> client_;  // guarded by lock_; empty after close
};

}  // namespace kavrin::sqlserver
