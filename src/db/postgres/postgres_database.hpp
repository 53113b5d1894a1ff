#pragma once
// The PostgreSQL backend: every Database operation on connections of one libpq pool.
//
// A statement that depends on the search path runs on a connection whose path was set for it: to
// the schema the request names, or back to the server's default when it names none, so a path
// that an earlier operation set never leaks into the next one. A cancelled statement's connection
// is closed instead of being lent again; a transaction a statement left open is rolled back before
// the connection goes back.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/database.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/type_names.hpp"

namespace kavrin::db::postgres {

// The schema a statement reads when none is given.
inline std::string schema_or_public(const OptText& schema) { return schema ? *schema : std::string("public"); }

using PgPool = ConnectionPool<PgConnection>;

class PostgreSqlDatabase final : public Database {
 public:
  PostgreSqlDatabase(std::shared_ptr<PgPool> pool, OptText database);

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

  const OptText& database() const { return database_; }
  const std::shared_ptr<PgPool>& pool() const { return pool_; }

 private:
  class BulkInserter;

  // A lent connection that goes back clean: an open transaction is rolled back, a cancelled or
  // broken connection is closed.
  class Held {
   public:
    explicit Held(PgPool::Lease lease) : lease_(std::move(lease)) {}
    Held(Held&&) = default;
    ~Held();
    PgConnection& operator*() const { return *lease_; }
    PgConnection* operator->() const { return lease_.operator->(); }

   private:
    PgPool::Lease lease_;
  };

  Result<Held> acquire(const std::stop_token& stop);

  // Runs a statement into a QueryResult (columns, their type names and converted cells). With no
  // rows the result has no columns, as the fallback column list takes their place. With `pieces`
  // full pieces go there as they are read and the rest stays in the result.
  Result<QueryResult> read_result(PgConnection& conn, std::string_view sql, const Params& params,
                                  const std::stop_token& stop, ResultPieces* pieces = nullptr);
  // execute_query, its rows read into `pieces` when given.
  Result<QueryResult> run_query(std::string_view query, OptText table_name, OptText schema, std::stop_token stop,
                                ResultPieces* pieces);

  std::vector<std::string> primary_keys_on(PgConnection& conn, std::string_view table, const std::stop_token& stop);
  std::vector<std::string> columns_on(PgConnection& conn, std::string_view table, const std::stop_token& stop);

  // Runs DDL statements one at a time on one connection set to `schema`, stopping at the first error.
  Status run_statements(const std::vector<std::string>& statements, const OptText& schema,
                        const std::stop_token& stop);
  Status save_source(const std::string& definition, const OptText& schema, std::string_view failure_prefix,
                     const std::stop_token& stop);

  const std::shared_ptr<PgPool> pool_;
  const OptText database_;  // as configured; PostgreSQL cannot switch databases on a connection
  TypeNameCache type_names_;
};

// Sets the search path of `conn` to the schema, or back to the server's default when the schema is
// absent or empty. Returns the driver's error text.
Status use_schema(PgConnection& conn, const OptText& schema, const std::stop_token& stop);

// Whole milliseconds since `start`.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The form in which a row-edit value is bound: null gives SQL NULL, a string its text, anything else
// its compact JSON text.
std::optional<std::string> val_to_opt_string(const Json& value);

// Opens the pool (its first connection opened and tested) on a libpq URL or keyword string, such
// as "postgres://user:pass@host:5432/db"; the error is libpq's text, unchanged.
Result<std::shared_ptr<PostgreSqlDatabase>> open_postgres_database(const std::string& url, OptText database,
                                                                   PoolOptions options = {});
Result<std::shared_ptr<PostgreSqlDatabase>> open_postgres_database(const PgSettings& settings,
                                                                   PoolOptions options = {});

}  // namespace kavrin::db::postgres
