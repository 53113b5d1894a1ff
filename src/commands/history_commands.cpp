// Query history, session and snapshot commands: each finds the data folder
// through the settings manager, anew at every call, and hands the call to its
// store.

#include "commands/command_areas.hpp"
#include "workspace/query_history.hpp"
#include "workspace/session_store.hpp"
#include "workspace/settings_manager.hpp"
#include "workspace/snapshot_store.hpp"

namespace kavrin::commands {
namespace {

using Settings = Managed<SettingsManager>;
using workspace::QueryHistoryStore;
using workspace::SessionStore;
using workspace::SnapshotStore;
using workspace::SnapshotTab;

// The limits come from the settings here, not from the caller as they do in save_snapshot.
Status add_query_history(QueryHistoryEntry entry, Settings settings) {
  // The retention limits of this moment; read before the history lock is taken.
  const AppSettings current = settings->load_settings_without_secret();
  // KAVRIN_TRY returns the folder's error from the handler itself, so without a folder the store
  // is neither built nor called. The handlers below rely on the same early return.
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  // The store object is a temporary that lives for this one statement, so nothing can be kept in
  // it from one command to the next.
  return QueryHistoryStore(data_folder).add(std::move(entry), current);
}

Result<std::vector<QueryHistoryEntry>> get_query_history(Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return QueryHistoryStore(data_folder).get_all();
}

Result<std::vector<QueryHistoryEntry>> get_query_history_for_tab(std::string tab_id, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return QueryHistoryStore(data_folder).get_for_tab(tab_id);
}

// Takes no tab id, so a clear cannot be narrowed to the tab that get_query_history_for_tab reads.
Status clear_query_history(Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return QueryHistoryStore(data_folder).clear();
}

Status save_session(SessionState state, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return SessionStore(data_folder).save(state);
}

// An error sits in the outer Result, while an empty optional is a successful answer that holds no
// session.
Result<std::optional<SessionState>> load_session(Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return SessionStore(data_folder).load();
}

// An absent limit or limit_days is handed on as an empty optional; no setting fills it in here.
Status save_snapshot(std::string tab_id, std::string connection_id, OptText database, OptText schema,
                     std::string content, std::optional<uint64_t> limit, std::optional<uint64_t> limit_days,
                     Settings settings) {
  // Filled by position, and not in the order of the parameters: the tab id comes first in the call
  // but last here. Swapping it with the connection id would still compile.
  const SnapshotTab tab{std::move(connection_id), std::move(database), std::move(schema), std::move(tab_id)};
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return SnapshotStore(data_folder).save_snapshot(tab, content, {limit, limit_days});
}

Result<std::vector<SnapshotInfo>> get_snapshots(std::string tab_id, std::string connection_id, OptText database,
                                                OptText schema, Settings settings) {
  // The same four parts in the same order as in save_snapshot; otherwise the lookup would name
  // another tab than the one the snapshots were saved under.
  const SnapshotTab tab{std::move(connection_id), std::move(database), std::move(schema), std::move(tab_id)};
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return SnapshotStore(data_folder).get_snapshots(tab);
}

Result<std::string> read_snapshot(std::string path, Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return SnapshotStore(data_folder).read_snapshot(path);
}

Result<std::vector<SnapshotSummary>> get_all_snapshots_summary(Settings settings) {
  KAVRIN_TRY(data_folder, settings->get_app_data_path());
  return SnapshotStore(data_folder).get_all_snapshots_summary();
}

}  // namespace

// After the command name, the keys follow the handler's parameters in order, the manager's key
// last. Renaming a key still compiles but breaks the callers that send the old one.
void register_history_commands(CommandTable& table) {
  table.add<&add_query_history>("add_query_history", "entry", "settingsManager");
  table.add<&get_query_history>("get_query_history", "settingsManager");
  table.add<&get_query_history_for_tab>("get_query_history_for_tab", "tabId", "settingsManager");
  table.add<&clear_query_history>("clear_query_history", "settingsManager");
  table.add<&save_session>("save_session", "state", "settingsManager");
  table.add<&load_session>("load_session", "settingsManager");
  // Eight keys for eight parameters. "limit" and "limitDays" fill parameters of the same type, so
  // exchanging them would compile and swap the two limits.
  table.add<&save_snapshot>("save_snapshot", "tabId", "connectionId", "database", "schema", "content", "limit",
                            "limitDays", "settingsManager");
  table.add<&get_snapshots>("get_snapshots", "tabId", "connectionId", "database", "schema", "settingsManager");
  table.add<&read_snapshot>("read_snapshot", "path", "settingsManager");
  table.add<&get_all_snapshots_summary>("get_all_snapshots_summary", "settingsManager");
}

}  // namespace kavrin::commands
