#include "db_manager/db_manager.hpp"

#include <condition_variable>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "db_manager/connect.hpp"

namespace kavrin {

// One statement task: the worker fills `result`; the abort handle is `stop`.
struct DbManager::RunningQuery {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  bool done = false;
  bool cancelled = false;  // cancel_query came before the statement finished
  std::optional<Result<QueryResult>> result;
  std::stop_source stop;
};

DbManager::DbManager(BackendOpener opener) : tables_(std::make_shared<Tables>()) {
  if (opener) {
    tables_->opener = std::move(opener);
    return;
  }
  // Weak: the tables own the opener, which must not keep them alive.
  std::weak_ptr<Tables> weak = tables_;
  tables_->opener = [weak](const ConnectionConfig& config) {
    sqlserver::TlsOptions tls;
    if (auto tables = weak.lock()) {
      std::lock_guard lock(tables->tls_mutex);
      if (auto it = tables->sqlserver_tls.find(config.id); it != tables->sqlserver_tls.end()) tls = it->second;
    }
    return open_backend(config, tls);
  };
}

void DbManager::set_sqlserver_tls(std::string_view connection_id, sqlserver::TlsOptions tls) {
  std::lock_guard lock(tables_->tls_mutex);
  tables_->sqlserver_tls.insert_or_assign(std::string(connection_id), std::move(tls));
}

bool DbManager::is_connected(std::string_view connection_id) const {
  std::lock_guard lock(tables_->connections_mutex);
  return tables_->connections.contains(std::string(connection_id));
}

Result<std::string> DbManager::connect(const ConnectionConfig& config) {
  std::string id = config.id;
  KAVRIN_TRY(opened, tables_->opener(config));
  {
    std::lock_guard lock(tables_->connections_mutex);
    tables_->connections.insert_or_assign(std::move(id), Entry{std::move(opened.database), config.db_type});
  }
  return std::move(opened.server_version);
}

void DbManager::disconnect(std::string_view connection_id) {
  std::shared_ptr<Database> removed;
  {
    std::lock_guard lock(tables_->connections_mutex);
    auto it = tables_->connections.find(std::string(connection_id));
    if (it == tables_->connections.end()) return;
    removed = std::move(it->second.database);
    tables_->connections.erase(it);
  }
  // Closed outside the lock: a pool's close waits for its lent connections,
  // and a long statement on this connection must not stall every other one.
  removed->close();
}

Result<std::shared_ptr<Database>> DbManager::lookup(std::string_view connection_id) const {
  std::lock_guard lock(tables_->connections_mutex);
  auto it = tables_->connections.find(std::string(connection_id));
  if (it == tables_->connections.end()) return make_error(std::string(kNotConnectedText));
  return it->second.database;
}

std::optional<DbType> DbManager::kind_of(std::string_view connection_id) const {
  std::lock_guard lock(tables_->connections_mutex);
  auto it = tables_->connections.find(std::string(connection_id));
  if (it == tables_->connections.end()) return std::nullopt;
  return it->second.kind;
}

Result<std::vector<DbObject>> DbManager::get_objects(std::string_view connection_id) {
  KAVRIN_TRY(db, lookup(connection_id));
  return db->get_objects({});
}

Result<QueryResult> DbManager::execute_query(std::string_view connection_id, std::string query, OptText table_name,
                                             OptText database, OptText schema, OptText execution_id) {
  KAVRIN_TRY(db, lookup(connection_id));
  auto task = std::make_shared<RunningQuery>();

  // The worker owns its backend reference and arguments, so it can outlive
  // a caller that stopped waiting.
  std::thread([task, db, query = std::move(query), table_name = std::move(table_name),
               database = std::move(database), schema = std::move(schema)]() mutable {
    std::optional<Result<QueryResult>> outcome;
    try {
      outcome.emplace(db->execute_query(query, std::move(table_name), std::move(database), std::move(schema),
                                        task->stop.get_token()));
    } catch (const std::exception& e) {
      outcome.emplace(make_error(fmt::format("Task error: statement task failed: {}", e.what())));
    } catch (...) {
      outcome.emplace(make_error("Task error: statement task failed"));
    }
    std::lock_guard lock(task->mutex);
    task->result = std::move(outcome);
    task->done = true;
    task->done_cv.notify_all();
  }).detach();

  if (execution_id) {
    std::lock_guard lock(tables_->running_mutex);
    tables_->running_queries.insert_or_assign(*execution_id, task);
  }

  std::optional<Result<QueryResult>> outcome;
  {
    std::unique_lock lock(task->mutex);
    task->done_cv.wait(lock, task->stop.get_token(), [&] { return task->done || task->cancelled; });
    // A cancel that lands after the statement finished leaves its result; the
    // error a cancelled statement ends with is not shown.
    if (task->done && !task->cancelled) outcome = std::move(task->result);
  }
  if (!outcome) outcome.emplace(make_error(std::string(kQueryCancelledText)));

  if (execution_id) {
    std::lock_guard lock(tables_->running_mutex);
    tables_->running_queries.erase(*execution_id);
  }
  return std::move(*outcome);
}

bool DbManager::cancel_query(std::string_view execution_id) {
  std::shared_ptr<RunningQuery> task;
  {
    std::lock_guard lock(tables_->running_mutex);
    auto it = tables_->running_queries.find(std::string(execution_id));
    if (it == tables_->running_queries.end()) return false;
    task = std::move(it->second);
    tables_->running_queries.erase(it);
  }
  {
    std::lock_guard lock(task->mutex);
    if (!task->done) task->cancelled = true;
  }
  // Runs the backend's stop callback (a server-side cancel) and wakes the waiter.
  task->stop.request_stop();
  return true;
}

void DbManager::set_export_data(QueryResult result) {
  std::lock_guard lock(tables_->stash_mutex);
  tables_->export_stash = std::move(result);
}

std::optional<std::vector<std::string>> DbManager::stashed_export_columns() const {
  std::lock_guard lock(tables_->stash_mutex);
  if (!tables_->export_stash) return std::nullopt;
  return tables_->export_stash->columns;
}

std::optional<QueryResult> DbManager::stashed_export_data() const {
  std::lock_guard lock(tables_->stash_mutex);
  return tables_->export_stash;
}

Result<QueryResult> DbManager::get_table_list(std::string_view id, OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->get_table_list(std::move(catalog), std::move(schema), {});
}

Result<QueryResult> DbManager::get_routine_list(std::string_view id, OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->get_routine_list(std::move(catalog), std::move(schema), {});
}

Result<TableDefinition> DbManager::get_table_definition(std::string_view id, std::string_view table, OptText catalog,
                                                        OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->get_table_definition(table, std::move(catalog), std::move(schema), {});
}

Result<TableIndexInfo> DbManager::get_table_indexes(std::string_view id, std::string_view table, OptText catalog,
                                                    OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->get_table_indexes(table, std::move(catalog), std::move(schema), {});
}

Result<ViewDefinition> DbManager::get_view_definition(std::string_view id, std::string_view view, OptText catalog,
                                                      OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->get_view_definition(view, std::move(catalog), std::move(schema), {});
}

Result<RoutineDefinition> DbManager::get_routine_definition(std::string_view id, std::string_view routine,
                                                            std::string_view routine_type, OptText catalog,
                                                            OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->get_routine_definition(routine, routine_type, std::move(catalog), std::move(schema), {});
}

Result<RowEditResult> DbManager::insert_row(std::string_view id, std::string_view table, ValueMap data,
                                            OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->insert_row(table, std::move(data), std::move(catalog), std::move(schema), {});
}

Result<RowEditResult> DbManager::update_row(std::string_view id, std::string_view table, ValueMap primary_keys,
                                            std::string_view column, Json value, OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return db->update_row(table, std::move(primary_keys), column, std::move(value), std::move(catalog),
                        std::move(schema), {});
}

Status DbManager::create_table(std::string_view id, TableDefinition definition) {
  KAVRIN_TRY(db, lookup(id));
  return db->create_table(std::move(definition), {});
}

Status DbManager::alter_table(std::string_view id, TableDefinition old_definition, TableDefinition new_definition) {
  KAVRIN_TRY(db, lookup(id));
  return db->alter_table(std::move(old_definition), std::move(new_definition), {});
}

Result<std::string> DbManager::generate_table_sql(std::string_view id, std::optional<TableDefinition> old_definition,
                                                  TableDefinition new_definition) {
  KAVRIN_TRY(db, lookup(id));
  return db->generate_table_sql(std::move(old_definition), std::move(new_definition), {});
}

Status DbManager::save_routine(std::string_view id, RoutineDefinition definition) {
  KAVRIN_TRY(db, lookup(id));
  return db->save_routine(std::move(definition), {});
}

Status DbManager::save_view(std::string_view id, ViewDefinition definition) {
  KAVRIN_TRY(db, lookup(id));
  return db->save_view(std::move(definition), {});
}

}  // namespace kavrin
