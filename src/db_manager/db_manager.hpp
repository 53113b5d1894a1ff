#pragma once
// DbManager: the registry of open connections, statements run as cancellable
// tasks, and the export stash. Copies share the three tables.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "db/database.hpp"
#include "db/sqlserver/tls_options.hpp"
#include "db_manager/import_log.hpp"
#include "db_manager/result_stream.hpp"
#include "db_manager/running_query.hpp"
#include "models/design_records.hpp"
#include "models/records.hpp"

namespace kavrin {

struct OpenedBackend {
  std::shared_ptr<Database> database;
  std::string server_version;
};

// Opens a backend for a connection record (per kind); replaced in tests.
using BackendOpener = std::function<Result<OpenedBackend>(const ConnectionConfig&)>;

// How long opening a connection may take, login included. Nothing else has
// a limit of the app: what the server works on runs until it answers or is
// cancelled, and a server that is gone is found by the driver at its socket.
struct DbTimeLimits {
  std::chrono::milliseconds connect{20'000};
  // The standard limits; KAVRIN_CONNECT_LIMIT_MS (milliseconds) lowers the
  // connect limit for tests that would otherwise wait it out.
  static DbTimeLimits standard();
};

class DbManager {
 public:
  // `opener` defaults to the real per-kind opener, which gives the drivers
  // `limits.connect` for their own connect and login time-outs.
  explicit DbManager(BackendOpener opener = {}, DbTimeLimits limits = DbTimeLimits::standard());

  bool is_connected(std::string_view connection_id) const;
  // Opens without holding the registry lock; on success inserts or replaces
  // the entry (a replaced backend is not closed). Returns the server version.
  // Gives up after the connect limit; a backend that opens later is closed.
  Result<std::string> connect(const ConnectionConfig& config);
  // The certificate check of a SQL Server connection, read by its next
  // connect. Without a choice the server's certificate is validated against
  // the system's trusted authorities, unless the record's `sslMode` trusts it.
  void set_sqlserver_tls(std::string_view connection_id, sqlserver::TlsOptions tls);
  // Removes the entry and answers at once; the backend is closed in the
  // background, as its statements finish. Never fails.
  void disconnect(std::string_view connection_id);

  // The open backend and its kind, or "Not connected".
  Result<std::shared_ptr<Database>> lookup(std::string_view connection_id) const;
  std::optional<DbType> kind_of(std::string_view connection_id) const;

  Result<std::vector<DbObject>> get_objects(std::string_view connection_id);

  // Runs the statement on a task of its own. With an execution id the task can
  // be cancelled by cancel_query: the call then answers "Query cancelled by
  // user" at once while the backend cancels the statement on the server.
  Result<QueryResult> execute_query(std::string_view connection_id, std::string query, OptText table_name,
                                    OptText database, OptText schema, OptText execution_id);
  // The same, for a reader that takes the rows while the statement reads
  // them: a result that is complete when its first rows are is answered
  // whole; otherwise the answer is a stream of it, which keeps the execution
  // id registered until it is read or dropped.
  using QueryAnswer = std::variant<QueryResult, std::shared_ptr<ResultStream>>;
  Result<QueryAnswer> stream_query(
      std::string_view connection_id, std::string query, OptText table_name, OptText database, OptText schema,
      OptText execution_id);
  bool cancel_query(std::string_view execution_id);

  void set_export_data(QueryResult result);
  std::optional<std::vector<std::string>> stashed_export_columns() const;
  // Shared and read-only: an export reads it while a new stash may replace it.
  std::shared_ptr<const QueryResult> stashed_export_data() const;

  // Forwarding operations: the lookup rule, then the backend's operation.
  Result<QueryResult> get_table_list(std::string_view id, OptText catalog, OptText schema);
  Result<QueryResult> get_routine_list(std::string_view id, OptText catalog, OptText schema);
  Result<TableDefinition> get_table_definition(std::string_view id, std::string_view table, OptText catalog,
                                               OptText schema);
  Result<TableIndexInfo> get_table_indexes(std::string_view id, std::string_view table, OptText catalog,
                                           OptText schema);
  Result<ViewDefinition> get_view_definition(std::string_view id, std::string_view view, OptText catalog,
                                             OptText schema);
  Result<RoutineDefinition> get_routine_definition(std::string_view id, std::string_view routine,
                                                   std::string_view routine_type, OptText catalog, OptText schema);
  Result<RowEditResult> insert_row(std::string_view id, std::string_view table, ValueMap data, OptText catalog,
                                   OptText schema);
  Result<RowEditResult> update_row(std::string_view id, std::string_view table, ValueMap primary_keys,
                                   std::string_view column, Json value, OptText catalog, OptText schema);
  Status create_table(std::string_view id, TableDefinition definition);
  Status alter_table(std::string_view id, TableDefinition old_definition, TableDefinition new_definition);
  Result<std::string> generate_table_sql(std::string_view id, std::optional<TableDefinition> old_definition,
                                         TableDefinition new_definition);
  Status save_routine(std::string_view id, RoutineDefinition definition);
  Status save_view(std::string_view id, ViewDefinition definition);

  // Writes the export file whole, or leaves the target as it was.
  Status perform_export(const ExportConfig& config);
  // The same; a value the format cannot hold leaves its cell empty and is
  // told in `unwritten` by row and column, while every other cell is written.
  Status perform_export(const ExportConfig& config, std::vector<std::string>* unwritten);
  // Imports run on the caller's thread and report through `on_progress`. A
  // stop ends one within a second: the open batch is rolled back, what was
  // committed stays, and its cancelled report is its end (the answer is ok).
  Status perform_import(const ImportConfig& config, const ImportProgressFn& on_progress, std::stop_token stop = {});
  Status perform_multi_import(const MultiSheetImportConfig& config, const ImportProgressFn& on_progress,
                              std::stop_token stop = {});

 private:
  struct Entry {
    std::shared_ptr<Database> database;
    DbType kind;
  };
  struct Tables {
    BackendOpener opener;
    DbTimeLimits limits;
    mutable std::mutex connections_mutex;
    std::unordered_map<std::string, Entry> connections;
    mutable std::mutex stash_mutex;
    std::shared_ptr<const QueryResult> export_stash;
    std::mutex running_mutex;
    std::unordered_map<std::string, std::shared_ptr<RunningQuery>> running_queries;
    mutable std::mutex tls_mutex;
    std::unordered_map<std::string, sqlserver::TlsOptions> sqlserver_tls;
  };
  std::shared_ptr<Tables> tables_;

  // Starts `run` on a thread of its own for a new task, registered under the execution id.
  std::shared_ptr<RunningQuery> start_task(const OptText& execution_id,
                                           std::function<void(RunningQuery&)> run);
  void unregister(const OptText& execution_id);
};

inline constexpr std::string_view kNotConnectedText = "Not connected";

// A worksheet name from a table name: each of * / : ? [ \ ] becomes "_", cut
// to 31 characters.
std::string sanitize_sheet_name(std::string_view name);

}  // namespace kavrin
