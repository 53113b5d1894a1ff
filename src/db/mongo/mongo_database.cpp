/*
 * Builds the backend over a pool of clients and holds the rules its operations share, along with
 * the answers that need no server. Queries and row edits pass the database picked by
 * choose_database through check_names before they use a client. Definitions, views and routines
 * are answered from the arguments or with a fixed error, while ping goes to the pool.
 */
#include "db/mongo/mongo_database.hpp"

#include <fmt/format.h>

namespace kavrin::mongo {

Result<std::shared_ptr<MongoDatabase>> MongoDatabase::create(std::string_view connection_text,
                                                             std::string database_name,
                                                             std::chrono::milliseconds connect_limit) {
  KAVRIN_TRY(clients, ClientPool::open(connection_text, connect_limit));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<MongoDatabase>(new MongoDatabase(std::move(database_name), std::move(clients)));
}

// Callers pass the catalog or database first and the schema second, so with no catalog and the
// schema "b" the result is "b".
std::string MongoDatabase::choose_database(const OptText& first, const OptText& second) const {
  if (first) return *first;
  if (second) return *second;
  return database_name_;
}

Status MongoDatabase::check_names(std::string_view database, std::string_view collection) {
  if (database.find('\0') != std::string_view::npos) return make_error("Invalid database name: it holds a NUL character");
  if (collection.find('\0') != std::string_view::npos) {
    return make_error("Invalid collection name: it holds a NUL character");
  }
  // The driver aborts the process on an empty collection name; answer as the server would.
  if (collection.empty()) return make_error(fmt::format("Invalid namespace specified '{}.'", database));
  return {};
}

// Echoes the name without a lookup, so it succeeds for a collection that does not exist.
Result<TableDefinition> MongoDatabase::get_table_definition(std::string_view table, OptText, OptText,
                                                            std::stop_token) {
  TableDefinition definition;
  definition.name = std::string(table);
  return definition;
}

// Reports success without reaching the server; neither definition has an effect.
Status MongoDatabase::alter_table(TableDefinition, TableDefinition, std::stop_token) { return {}; }

// Gives shell text rather than SQL, such as db.createCollection("orders"), whatever the old
// definition is.
Result<std::string> MongoDatabase::generate_table_sql(std::optional<TableDefinition>, TableDefinition new_definition,
                                                      std::stop_token) {
  return fmt::format("db.createCollection(\"{}\")", new_definition.name);
}

Result<RoutineDefinition> MongoDatabase::get_routine_definition(std::string_view, std::string_view, OptText, OptText,
                                                                std::stop_token) {
  return make_error(std::string(kNoRoutinesText));
}

Status MongoDatabase::save_routine(RoutineDefinition, std::stop_token) {
  return make_error(std::string(kNoRoutinesText));
}

Result<ViewDefinition> MongoDatabase::get_view_definition(std::string_view, OptText, OptText, std::stop_token) {
  return make_error(std::string(kNoViewsText));
}

Status MongoDatabase::save_view(ViewDefinition, std::stop_token) { return make_error(std::string(kNoViewsText)); }

Status MongoDatabase::ping(std::stop_token) { return clients_->ping(); }

// The clients and their server connections go with the last reference.
void MongoDatabase::close() {}

}  // namespace kavrin::mongo
