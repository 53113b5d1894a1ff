// Connection and query commands: thin handlers over DbManager.

#include "commands/command_areas.hpp"
#include "db_manager/db_manager.hpp"
#include "models/workspace_records.hpp"

namespace kavrin::commands {
namespace {

using Db = Managed<DbManager>;

Result<ConnectResult> connect(ConnectionConfig config, Db db) {
  KAVRIN_TRY(version, db->connect(config));
  return ConnectResult{std::move(version)};
}

// A private manager, dropped with its connection before the answer goes out.
Result<ConnectResult> test_connection(ConnectionConfig config) {
  KAVRIN_TRY(text, DbManager().connect(config));
  return ConnectResult{std::move(text)};
}

Status disconnect(std::string id, Db db) {
  db->disconnect(id);
  return {};
}

Result<QueryResult> execute_query(std::string id, std::string query, OptText table_name, OptText database,
                                  OptText schema, OptText exec_id, Db db) {
  return db->execute_query(id, std::move(query), std::move(table_name), std::move(database), std::move(schema),
                           std::move(exec_id));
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
  table.add<&execute_query>("execute_query", "id", "query", "tableName", "database", "schema", "execId",
                            "dbManager");
  table.add<&cancel_query>("cancel_query", "execId", "dbManager");
  table.add<&set_export_data>("set_export_data", "data", "dbManager");
  table.add<&get_stashed_export_info>("get_stashed_export_info", "dbManager");
  // get_objects arrives with the saved-connections store (it connects saved connections on the way).
}

}  // namespace kavrin::commands
