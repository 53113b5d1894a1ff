// Catalog, definition, row-edit and DDL commands: each forwards to the
// DbManager operation of its name.

#include "commands/command_areas.hpp"
#include "db_manager/db_manager.hpp"

namespace kavrin::commands {
namespace {

using Db = Managed<DbManager>;

Result<QueryResult> get_table_list(std::string id, OptText catalog, OptText schema, Db db) {
  // The handler owns its parameters, which are read afresh for each call, so the optional names
  // can be moved on instead of copied.
  return db->get_table_list(id, std::move(catalog), std::move(schema));
}

Result<QueryResult> get_routine_list(std::string id, OptText catalog, OptText schema, Db db) {
  return db->get_routine_list(id, std::move(catalog), std::move(schema));
}

Result<TableDefinition> get_table_definition(std::string id, std::string table, OptText catalog, OptText schema,
                                             Db db) {
  return db->get_table_definition(id, table, std::move(catalog), std::move(schema));
}

Result<TableIndexInfo> get_table_indexes(std::string id, std::string table, OptText catalog, OptText schema, Db db) {
  return db->get_table_indexes(id, table, std::move(catalog), std::move(schema));
}

Result<ViewDefinition> get_view_definition(std::string id, std::string name, OptText catalog, OptText schema, Db db) {
  return db->get_view_definition(id, name, std::move(catalog), std::move(schema));
}

// The routine type travels as plain text and is not checked here; judging an unknown one is left
// to the manager.
Result<RoutineDefinition> get_routine_definition(std::string id, std::string name, std::string routine_type,
                                                 OptText catalog, OptText schema, Db db) {
  return db->get_routine_definition(id, name, routine_type, std::move(catalog), std::move(schema));
}

// The data maps column names to JSON values in an unordered map, so the order of the columns in
// the request is not kept. An empty object is passed on, unlike the empty key set in update_row.
Result<RowEditResult> insert_row(std::string id, std::string table, JsonObject data, OptText catalog, OptText schema,
                                 Db db) {
  return db->insert_row(id, table, std::move(data), std::move(catalog), std::move(schema));
}

inline constexpr std::string_view kUpdateWithoutKeys =
    "Cannot update a row without its primary key values: the table needs a primary key to be edited";

// Changes one column per call. The keys map column names to values, so a composite key such as
// {"order_id": 7, "line": 2} fits, while {} is refused before the manager is reached.
Result<RowEditResult> update_row(std::string id, std::string table, JsonObject pks, std::string column, Json value,
                                 OptText catalog, OptText schema, Db db) {
  // An UPDATE without a key would change every row of the table.
  if (pks.empty()) return make_error(std::string(kUpdateWithoutKeys));
  return db->update_row(id, table, std::move(pks), column, std::move(value), std::move(catalog), std::move(schema));
}

Status create_table(std::string id, TableDefinition definition, Db db) {
  return db->create_table(id, std::move(definition));
}

// Both states of the table come from the caller; this handler does not read the current definition
// itself. Leaving out either one is refused while the arguments are read.
Status alter_table(std::string id, TableDefinition old_definition, TableDefinition new_definition, Db db) {
  return db->alter_table(id, std::move(old_definition), std::move(new_definition));
}

// An absent or null old definition arrives here as no value, where alter_table would refuse the
// call. The answer is the generated text, not the null that the handlers returning Status give.
Result<std::string> generate_table_sql(std::string id, std::optional<TableDefinition> old_definition,
                                       TableDefinition new_definition, Db db) {
  return db->generate_table_sql(id, std::move(old_definition), std::move(new_definition));
}

Status save_view(std::string id, ViewDefinition definition, Db db) { return db->save_view(id, std::move(definition)); }

Status save_routine(std::string id, RoutineDefinition definition, Db db) {
  return db->save_routine(id, std::move(definition));
}

}  // namespace

// Keys are bound by position, not by the C++ parameter names: "tableName" feeds the parameter
// called table. The compiler checks the number of keys but not their order, so swapping "catalog"
// and "schema" would still build and would exchange the two values. A command name missing from
// kCommandNames aborts the process at registration.
void register_catalog_commands(CommandTable& table) {
  table.add<&get_table_list>("get_table_list", "id", "catalog", "schema", "dbManager");
  table.add<&get_routine_list>("get_routine_list", "id", "catalog", "schema", "dbManager");
  table.add<&get_table_definition>("get_table_definition", "id", "tableName", "catalog", "schema", "dbManager");
  table.add<&get_table_indexes>("get_table_indexes", "id", "tableName", "catalog", "schema", "dbManager");
  table.add<&get_view_definition>("get_view_definition", "id", "name", "catalog", "schema", "dbManager");
  table.add<&get_routine_definition>("get_routine_definition", "id", "name", "routineType", "catalog", "schema",
                                     "dbManager");
  table.add<&insert_row>("insert_row", "id", "tableName", "data", "catalog", "schema", "dbManager");
  // Arguments are read in this order and the first bad one ends the reading: a call lacking both
  // "id" and "pks" is answered with the error for "id" alone.
  table.add<&update_row>("update_row", "id", "tableName", "pks", "column", "value", "catalog", "schema",
                         "dbManager");
  table.add<&create_table>("create_table", "id", "definition", "dbManager");
  table.add<&alter_table>("alter_table", "id", "oldDefinition", "newDefinition", "dbManager");
  table.add<&generate_table_sql>("generate_table_sql", "id", "oldDefinition", "newDefinition", "dbManager");
  table.add<&save_view>("save_view", "id", "definition", "dbManager");
  table.add<&save_routine>("save_routine", "id", "definition", "dbManager");
}

}  // namespace kavrin::commands
