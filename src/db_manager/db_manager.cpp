/*
 * Keeps the open backends by connection id and passes catalog reads, edits, DDL and statements on
 * to them. A call first takes a shared reference through lookup, so a disconnect in the meantime
 * does not destroy the backend under it. Statements run on a detached worker that reports through
 * a RunningQuery; an execution id registers that task so cancel_query can find it. All state sits
 * in one shared Tables object, with separate mutexes for connections, TLS choices, running
 * statements and the export stash, and no function here holds two of them at once.
 */
#include "db_manager/db_manager.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/env_setting.hpp"
#include "db_manager/bounded_call.hpp"
#include "db_manager/connect.hpp"

namespace kavrin {

namespace {

// Past the connect limit the drivers keep to themselves, so their own text normally comes first.
constexpr std::chrono::milliseconds kConnectGrace{5'000};

// Catalog reads, edits and DDL run as long as the server works on them: a
// lock wait or a long ALTER is the user's work, and a server that is gone is
// found by the driver at its socket. An exception of the backend is the
// call's failure, never the process's.
template <class R, class F>
R forwarded(F&& call) {
  // Runs on the caller's own thread, so it returns only when the backend does. R must be
  // constructible from what make_error returns, as Result and Status are.
  try {
    return call();
  } catch (const std::exception& e) {
    return make_error(e.what());
  } catch (...) {
    return make_error("the request failed");
  }
}

}  // namespace

DbTimeLimits DbTimeLimits::standard() {
  DbTimeLimits limits;
  // Only the connect limit can be changed from the environment; the rest of the struct keeps its
  // defaults.
  limits.connect = milliseconds_from_env("KAVRIN_CONNECT_LIMIT_MS", limits.connect);
  return limits;
}

// A supplied opener replaces the built-in one entirely: it receives only the config, not the
// stored TLS options or the connect limit. The limits are still stored first, because connect uses
// them to bound either opener.
DbManager::DbManager(BackendOpener opener, DbTimeLimits limits) : tables_(std::make_shared<Tables>()) {
  tables_->limits = limits;
  if (opener) {
    tables_->opener = std::move(opener);
    return;
  }
  // Weak: the tables own the opener, which must not keep them alive.
  std::weak_ptr<Tables> weak = tables_;
  tables_->opener = [weak, connect_limit = limits.connect](const ConnectionConfig& config) {
    sqlserver::TlsOptions tls;
    // Runs on connect's worker thread, which can outlive the manager after a time-out; if the
    // tables are gone, the options stay at their defaults. The entry is copied under the lock, and
    // the lock is released before the slow open.
    if (auto tables = weak.lock()) {
      std::lock_guard lock(tables->tls_mutex);
      if (auto it = tables->sqlserver_tls.find(config.id); it != tables->sqlserver_tls.end()) tls = it->second;
    }
    return open_backend(config, tls, connect_limit);
  };
}

// Call this before connect: the options are read when the backend is opened, so a connection
// already open is not affected. The entry survives disconnect and serves a later connect with the
// same id, until another call replaces it.
void DbManager::set_sqlserver_tls(std::string_view connection_id, sqlserver::TlsOptions tls) {
  std::lock_guard lock(tables_->tls_mutex);
  tables_->sqlserver_tls.insert_or_assign(std::string(connection_id), std::move(tls));
}

// Tells whether an entry is held, without asking the server, so a link that has died since still
// counts as connected.
bool DbManager::is_connected(std::string_view connection_id) const {
  std::lock_guard lock(tables_->connections_mutex);
  return tables_->connections.contains(std::string(connection_id));
}

Result<std::string> DbManager::connect(const ConnectionConfig& config) {
  std::string id = config.id;
  // The drivers keep to the same limit themselves; this bound holds when one does not.
  const auto bound = tables_->limits.connect + kConnectGrace;
  // The opener and config are captured by value because the worker may still run after this
  // function has returned. The opener gets no stop token, so a time-out does not interrupt it.
  // With a connect limit of 20 seconds the bound is 25.
  KAVRIN_TRY(opened, run_bounded<Result<OpenedBackend>>(
                         "connecting", bound,
                         [opener = tables_->opener, config](std::stop_token) { return opener(config); },
                         [](Result<OpenedBackend> late) {
                           // A late backend never enters the connection table, so this is the one
                           // place that can close it. A late failure has nothing to close.
                           if (late.ok() && late->database) late->database->close();
                         }));
  {
    std::lock_guard lock(tables_->connections_mutex);
    // Reached only on success: a failed or timed-out attempt leaves an earlier entry for this id
    // as it was. A success replaces that entry, and calls that already looked up the old backend
    // finish on it.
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
    // From here on lookup reports the id as not connected. Moving the reference out before the
    // erase keeps the backend from being destroyed while the mutex is held.
    removed = std::move(it->second.database);
    tables_->connections.erase(it);
  }
  // Closed outside the lock and on a thread of its own: a pool's close waits
  // for its lent connections, which a long statement or a frozen server can
  // hold for any time.
  std::thread([removed = std::move(removed)] { removed->close(); }).detach();
}

Result<std::shared_ptr<Database>> DbManager::lookup(std::string_view connection_id) const {
  std::lock_guard lock(tables_->connections_mutex);
  auto it = tables_->connections.find(std::string(connection_id));
  if (it == tables_->connections.end()) return make_error(std::string(kNotConnectedText));
  // Returns a copy of the shared pointer, so the mutex is held only for the search and the backend
  // stays alive for the caller even if the id is disconnected.
  return it->second.database;
}

// Answers from the kind recorded at connect time; empty when the id has no connection.
std::optional<DbType> DbManager::kind_of(std::string_view connection_id) const {
  std::lock_guard lock(tables_->connections_mutex);
  auto it = tables_->connections.find(std::string(connection_id));
  if (it == tables_->connections.end()) return std::nullopt;
  return it->second.kind;
}

Result<std::vector<DbObject>> DbManager::get_objects(std::string_view connection_id) {
  // For an unknown id KAVRIN_TRY returns lookup's error from this function, so the code below it
  // can rely on `db`.
  KAVRIN_TRY(db, lookup(connection_id));
  return forwarded<Result<std::vector<DbObject>>>([&] { return db->get_objects({}); });
}

std::shared_ptr<RunningQuery> DbManager::start_task(const OptText& execution_id,
                                                    std::function<void(RunningQuery&)> run) {
  // Shared by the worker, the caller and, when there is an id, the running table; it lives until
  // the last of them lets go.
  auto task = std::make_shared<RunningQuery>();
  // The worker owns its backend reference and arguments (in `run`), so it
  // can outlive a caller that stopped waiting.
  std::thread([task, run = std::move(run)] { run(*task); }).detach();
  // The worker may already have finished by now. That leaves no stale entry, because callers
  // unregister later on this same thread. Without an id the task runs normally, but cancel_query
  // cannot reach it.
  if (execution_id) {
    std::lock_guard lock(tables_->running_mutex);
    tables_->running_queries.insert_or_assign(*execution_id, task);
  }
  return task;
}

void DbManager::unregister(const OptText& execution_id) {
  if (!execution_id) return;
  std::lock_guard lock(tables_->running_mutex);
  // Does nothing when cancel_query has already removed the entry.
  tables_->running_queries.erase(*execution_id);
}

namespace {

// A crash of the backend is the statement's failure, never the process's.
template <class R, class F>
R guarded(F&& run) {
  // An exception leaving a detached thread would call std::terminate. Turned into a value, it
  // reaches the finish call and so the caller waiting for the outcome.
  try {
    return run();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Task error: statement task failed: {}", e.what()));
  } catch (...) {
    return make_error("Task error: statement task failed");
  }
}

}  // namespace

Result<QueryResult> DbManager::execute_query(std::string_view connection_id, std::string query, OptText table_name,
                                             OptText database, OptText schema, OptText execution_id) {
  KAVRIN_TRY(db, lookup(connection_id));
  // The lambda holds its own backend reference and arguments, so the statement does not depend on
  // this frame or on the id staying connected. It is mutable so that it can move the arguments on,
  // which works because the worker runs it once.
  auto task = start_task(execution_id, [db, query = std::move(query), table_name = std::move(table_name),
                                        database = std::move(database),
                                        schema = std::move(schema)](RunningQuery& task) mutable {
    task.finish_whole(guarded<Result<QueryResult>>([&] {
      return db->execute_query(query, std::move(table_name), std::move(database), std::move(schema),
                               task.stop_token());
    }));
  });
  auto outcome = task->wait_whole();
  // Done before the outcome is looked at, so a failed statement frees its id just as a successful
  // one does.
  unregister(execution_id);
  return outcome;
}

Result<DbManager::QueryAnswer> DbManager::stream_query(
    std::string_view connection_id, std::string query, OptText table_name, OptText database, OptText schema,
    OptText execution_id) {
  KAVRIN_TRY(db, lookup(connection_id));
  auto task = start_task(execution_id, [db, query = std::move(query), table_name = std::move(table_name),
                                        database = std::move(database),
                                        schema = std::move(schema)](RunningQuery& task) mutable {
    // The backend gets `task` itself to deliver rows into while it runs; the Status it returns
    // says only how the run ended.
    task.finish_pieces(guarded<Status>([&] {
      return db->stream_query(query, std::move(table_name), std::move(database), std::move(schema), task,
                              task.stop_token());
    }));
  });
  // Waits for the first piece, which decides the form of the answer. An error, or a piece marked
  // as last, settles the call here: the id is freed and the rows, if any, go back without a
  // stream.
  auto first = task->next_piece();
  if (!first.ok() || first->last) {
    unregister(execution_id);
    if (!first.ok()) return std::move(first).take_error();
    return QueryAnswer(std::move(first->rows));
  }
  // The entry stays until the stream is done with, so Stop works while rows arrive.
  std::weak_ptr<Tables> tables = tables_;
  // The stream can outlive the manager, so it holds the tables weakly; once they are gone there is
  // no entry left to remove.
  auto on_close = [tables, execution_id] {
    if (auto held = tables.lock(); held && execution_id) {
      std::lock_guard lock(held->running_mutex);
      held->running_queries.erase(*execution_id);
    }
  };
  // The first piece has already been taken from the task, so its rows are handed over separately;
  // the stream could not read them again.
  return QueryAnswer(std::make_shared<ResultStream>(task, std::move(first->rows), std::move(on_close)));
}

bool DbManager::cancel_query(std::string_view execution_id) {
  std::shared_ptr<RunningQuery> task;
  {
    std::lock_guard lock(tables_->running_mutex);
    auto it = tables_->running_queries.find(std::string(execution_id));
    if (it == tables_->running_queries.end()) return false;
    // Taking the entry out means a second cancel with the same id answers false.
    task = std::move(it->second);
    tables_->running_queries.erase(it);
  }
  // Called after the mutex is released, so whatever the cancel sets off cannot block other
  // statements from registering. True means that a task was found and told to stop, not that the
  // server has already ended the statement.
  task->cancel();
  return true;
}

void DbManager::set_export_data(QueryResult result) {
  // Held as shared const data so that stashed_export_data can hand it out without copying rows. A
  // reader still holding the previous result keeps it after the replacement.
  auto stash = std::make_shared<const QueryResult>(std::move(result));
  std::lock_guard lock(tables_->stash_mutex);
  tables_->export_stash = std::move(stash);
}

std::optional<std::vector<std::string>> DbManager::stashed_export_columns() const {
  std::lock_guard lock(tables_->stash_mutex);
  // Empty optional means nothing was stashed, which differs from a stashed result that has no
  // columns.
  if (!tables_->export_stash) return std::nullopt;
  return tables_->export_stash->columns;
}

std::shared_ptr<const QueryResult> DbManager::stashed_export_data() const {
  std::lock_guard lock(tables_->stash_mutex);
  // Null until something has been stashed, so callers must check before using it.
  return tables_->export_stash;
}

Result<QueryResult> DbManager::get_table_list(std::string_view id, OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  // Catalog and schema go on as given, so the backend decides what an absent one means. No
  // execution id is taken, so cancel_query cannot reach this call.
  return forwarded<Result<QueryResult>>([&] { return db->get_table_list(catalog, schema, {}); });
}

Result<QueryResult> DbManager::get_routine_list(std::string_view id, OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return forwarded<Result<QueryResult>>([&] { return db->get_routine_list(catalog, schema, {}); });
}

Result<TableDefinition> DbManager::get_table_definition(std::string_view id, std::string_view table, OptText catalog,
                                                        OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  // Capturing by reference, the string_view included, works because forwarded runs the lambda
  // before it returns. On another thread it would need owned copies, as execute_query makes.
  return forwarded<Result<TableDefinition>>(
      [&] { return db->get_table_definition(table, catalog, schema, {}); });
}

Result<TableIndexInfo> DbManager::get_table_indexes(std::string_view id, std::string_view table, OptText catalog,
                                                    OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return forwarded<Result<TableIndexInfo>>(
      [&] { return db->get_table_indexes(table, catalog, schema, {}); });
}

Result<ViewDefinition> DbManager::get_view_definition(std::string_view id, std::string_view view, OptText catalog,
                                                      OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return forwarded<Result<ViewDefinition>>(
      [&] { return db->get_view_definition(view, catalog, schema, {}); });
}

Result<RoutineDefinition> DbManager::get_routine_definition(std::string_view id, std::string_view routine,
                                                            std::string_view routine_type, OptText catalog,
                                                            OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  // The routine type is passed on as text, without a check here.
  return forwarded<Result<RoutineDefinition>>([&] {
    return db->get_routine_definition(routine, routine_type, catalog, schema, {});
  });
}

Result<RowEditResult> DbManager::insert_row(std::string_view id, std::string_view table, ValueMap data,
                                            OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  return forwarded<Result<RowEditResult>>(
      [&] { return db->insert_row(table, data, catalog, schema, {}); });
}

Result<RowEditResult> DbManager::update_row(std::string_view id, std::string_view table, ValueMap primary_keys,
                                            std::string_view column, Json value, OptText catalog, OptText schema) {
  KAVRIN_TRY(db, lookup(id));
  // Changes one column per call, in the row that the primary keys select; saving several columns
  // takes several separate calls.
  return forwarded<Result<RowEditResult>>([&] {
    return db->update_row(table, primary_keys, column, value, catalog, schema, {});
  });
}

Status DbManager::create_table(std::string_view id, TableDefinition definition) {
  KAVRIN_TRY(db, lookup(id));
  return forwarded<Status>([&] { return db->create_table(definition, {}); });
}

Status DbManager::alter_table(std::string_view id, TableDefinition old_definition, TableDefinition new_definition) {
  KAVRIN_TRY(db, lookup(id));
  // The old definition comes from the caller and is not read again from the server here.
  return forwarded<Status>([&] { return db->alter_table(old_definition, new_definition, {}); });
}

Result<std::string> DbManager::generate_table_sql(std::string_view id, std::optional<TableDefinition> old_definition,
                                                  TableDefinition new_definition) {
  KAVRIN_TRY(db, lookup(id));
  return db->generate_table_sql(std::move(old_definition), std::move(new_definition), {});
}

Status DbManager::save_routine(std::string_view id, RoutineDefinition definition) {
  KAVRIN_TRY(db, lookup(id));
  return forwarded<Status>([&] { return db->save_routine(definition, {}); });
}

Status DbManager::save_view(std::string_view id, ViewDefinition definition) {
  KAVRIN_TRY(db, lookup(id));
  // The backend's own error comes back unchanged; only a thrown exception is reworded, to its
  // what() text.
  return forwarded<Status>([&] { return db->save_view(definition, {}); });
}

}  // namespace kavrin
