// Collection listings and collection creation, always in the connection's database.

#include "db/mongo/bson_handles.hpp"
#include "db/mongo/mongo_database.hpp"

namespace kavrin::mongo {

namespace {

// The width of 1 must match the single cell that get_table_list puts in a row.
QueryResult name_listing() {
  QueryResult result;
  result.columns = {"Name"};
  result.column_types = {"TEXT"};
  result.rows.set_width(1);
  return result;
}

}  // namespace

// The client is declared before the handles made from it, so they are destroyed first and the
// client is given up last.
Result<std::vector<std::string>> MongoDatabase::collection_names(std::stop_token) {
  auto client = clients_->borrow();
  MongoPtr<mongoc_database_t> db(mongoc_client_get_database(client.get(), database_name_.c_str()));
  bson_error_t error{};
  MongoPtr<char*> names(mongoc_database_get_collection_names_with_opts(db.get(), nullptr, &error));
  // Null means failure. A database without collections gives an array that holds just its
  // terminator, and so an empty vector.
  if (!names) return make_error(error.message);
  std::vector<std::string> out;
  // A null pointer ends the array, which carries no count.
  for (char** name = names.get(); *name; ++name) out.emplace_back(*name);
  return out;
}

Result<QueryResult> MongoDatabase::get_table_list(OptText, OptText, std::stop_token stop) {
  KAVRIN_TRY(names, collection_names(stop));
  QueryResult result = name_listing();
  for (auto& name : names) result.rows.add_row({Cell(std::move(name))});
  return result;
}

// An empty listing with the usual column, not an error, so listing routines succeeds where
// get_routine_definition fails.
Result<QueryResult> MongoDatabase::get_routine_list(OptText, OptText, std::stop_token) { return name_listing(); }

Result<std::vector<DbObject>> MongoDatabase::get_objects(std::stop_token stop) {
  KAVRIN_TRY(names, collection_names(stop));
  std::vector<DbObject> objects;
  objects.reserve(names.size());
  for (auto& name : names) {
    DbObject object;
    object.name = std::move(name);
    object.object_type = "collection";
    objects.push_back(std::move(object));
  }
  return objects;
}

// Uses the definition's name alone; no options are sent, so nothing else in it reaches the server.
Status MongoDatabase::create_table(TableDefinition definition, std::stop_token) {
  KAVRIN_CHECK(check_names(database_name_, definition.name));
  auto client = clients_->borrow();
  MongoPtr<mongoc_database_t> db(mongoc_client_get_database(client.get(), database_name_.c_str()));
  bson_error_t error{};
  // The new collection's handle serves only as the sign of success.
  MongoPtr<mongoc_collection_t> created(
      mongoc_database_create_collection(db.get(), definition.name.c_str(), nullptr, &error));
  if (!created) return make_error(error.message);
  return {};
}

}  // namespace kavrin::mongo
