// Connection and query commands: thin handlers over DbManager.

#include <algorithm>

#include "commands/command_areas.hpp"
#include "db_manager/db_manager.hpp"
#include "models/workspace_records.hpp"
#include "platform/fs/path_segment.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::commands {
namespace {

using Db = Managed<DbManager>;

// A SQLite connection's host is its database file.
Status check_database_file(const ConnectionConfig& config) {
  if (config.db_type != DbType::SQLite) return {};
  return files::check_path_text(config.host, "database file path");
}

Result<ConnectResult> connect(ConnectionConfig config, Db db) {
  KAVRIN_CHECK(check_database_file(config));
  KAVRIN_TRY(version, db->connect(config));
  return ConnectResult{std::move(version)};
}

// A private manager, dropped with its connection before the answer goes out.
// The test has to reach the server: connecting to MongoDB alone does not.
Result<ConnectResult> test_connection(ConnectionConfig config) {
  KAVRIN_CHECK(check_database_file(config));
  DbManager manager;
  KAVRIN_TRY(text, manager.connect(config));
  KAVRIN_TRY(database, manager.lookup(config.id));
  KAVRIN_CHECK(database->ping({}));
  return ConnectResult{std::move(text)};
}

Status disconnect(std::string id, Db db) {
  db->disconnect(id);
  return {};
}

// A saved connection that is not open is connected first. Only the listing
// answers: a failed connect shows as "Not connected", never its own text.
Result<std::vector<DbObject>> get_objects(std::string id, Db db, Managed<ConfigManager> configs,
                                          Managed<SettingsManager> settings) {
  if (!db->is_connected(id)) {
    KAVRIN_TRY(data_folder, settings->get_app_data_path());
    KAVRIN_TRY(saved, configs->load_connections(data_folder));
    auto it = std::find_if(saved.begin(), saved.end(), [&](const ConnectionConfig& c) { return c.id == id; });
    if (it != saved.end()) (void)db->connect(*it);
  }
  return db->get_objects(id);
}

// A large result goes out while its statement still reads it.
Reply execute_query(std::string id, std::string query, OptText table_name, OptText database, OptText schema,
                    OptText exec_id, Db db) {
  auto answer = db->stream_query(id, std::move(query), std::move(table_name), std::move(database),
                                 std::move(schema), std::move(exec_id));
  if (!answer.ok()) return std::move(answer).take_error();
  if (auto* whole = std::get_if<QueryResult>(&answer.value())) {
    return Reply::deferred(std::make_shared<const QueryResult>(std::move(*whole)));
  }
  return Reply::streamed(std::get<std::shared_ptr<ResultStream>>(std::move(answer).value()));
}

Result<bool> cancel_query(std::string exec_id, Db db) { return db->cancel_query(exec_id); }

Status set_export_data(QueryResult data, Db db) {
  db->set_export_data(std::move(data));
  return {};
}

Result<std::optional<std::vector<std::string>>> get_stashed_export_info(Db db) {
  return db->stashed_export_columns();
}

}  // namespace

void register_connection_commands(CommandTable& table) {
  table.add<&connect>("connect", "config", "dbManager");
  table.add<&test_connection>("test_connection", "config");
  table.add<&disconnect>("disconnect", "id", "dbManager");
  table.add<&get_objects>("get_objects", "id", "dbManager", "configManager", "settingsManager");
  table.add<&execute_query>("execute_query", "id", "query", "tableName", "database", "schema", "execId",
                            "dbManager");
  table.add<&cancel_query>("cancel_query", "execId", "dbManager");
  table.add<&set_export_data>("set_export_data", "data", "dbManager");
  table.add<&get_stashed_export_info>("get_stashed_export_info", "dbManager");
}

}  // namespace kavrin::commands
