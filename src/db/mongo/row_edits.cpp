// insert_row and update_row: one document each, with a shell-style display text.

#include <fmt/format.h>

#include "db/mongo/bson_handles.hpp"
#include "db/mongo/json_to_bson.hpp"
#include "db/mongo/mongo_database.hpp"

namespace kavrin::mongo {

std::string compact_map_json(const ValueMap& map) {
  JsonWriter w;
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
  return std::move(w).str();
}

std::string insert_display_text(std::string_view collection, const ValueMap& row) {
  return fmt::format("db.{}.insertOne({})", collection, compact_map_json(row));
}

std::string update_display_text(std::string_view collection, const ValueMap& keys, std::string_view column) {
  return fmt::format("db.{}.updateOne({}, {{\"$set\": {{\"{}\":...}}}})", collection, compact_map_json(keys), column);
}

namespace {

Status map_to_document(const ValueMap& map, bson_t* doc) {
  for (const auto& [key, value] : map) KAVRIN_CHECK(append_json(doc, key, value));
  return {};
}

}  // namespace

Result<RowEditResult> MongoDatabase::insert_row(std::string_view table, ValueMap row, OptText catalog,
                                                OptText schema, std::stop_token) {
  const std::string db_name = choose_database(catalog, schema);
  KAVRIN_CHECK(check_names(db_name, table));
  BsonDocument document;
  KAVRIN_CHECK(map_to_document(row, document.get()));
  std::string display = insert_display_text(table, row);

  auto client = clients_->borrow();
  const std::string collection_name(table);
  MongoPtr<mongoc_collection_t> collection(
      mongoc_client_get_collection(client.get(), db_name.c_str(), collection_name.c_str()));
  bson_error_t error{};
  if (!mongoc_collection_insert_one(collection.get(), document.get(), nullptr, nullptr, &error)) {
    return make_error(error.message);
  }
  return RowEditResult{1, std::move(display)};
}

Result<RowEditResult> MongoDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                std::string_view column, Json value, OptText catalog,
                                                OptText schema, std::stop_token) {
  // An empty filter would change whichever document the server finds first.
  if (primary_keys.empty()) return make_error("Cannot update a document without primary key values");
  const std::string db_name = choose_database(catalog, schema);
  KAVRIN_CHECK(check_names(db_name, table));
  BsonDocument filter;
  KAVRIN_CHECK(map_to_document(primary_keys, filter.get()));
  BsonDocument update;
  bson_t set;
  if (!bson_append_document_begin(update.get(), "$set", 4, &set)) return make_error("The update is too large for BSON");
  Status member = append_json(&set, column, value);
  bson_append_document_end(update.get(), &set);
  KAVRIN_CHECK(std::move(member));

  auto client = clients_->borrow();
  const std::string collection_name(table);
  MongoPtr<mongoc_collection_t> collection(
      mongoc_client_get_collection(client.get(), db_name.c_str(), collection_name.c_str()));
  BsonDocument reply;
  bson_error_t error{};
  if (!mongoc_collection_update_one(collection.get(), filter.get(), update.get(), nullptr, reply.get(), &error)) {
    return make_error(error.message);
  }
  bson_iter_t it;
  uint64_t modified = 0;
  if (bson_iter_init_find(&it, reply.get(), "modifiedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
    int64_t n = bson_iter_as_int64(&it);
    modified = n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  return RowEditResult{modified, update_display_text(table, primary_keys, column)};
}

}  // namespace kavrin::mongo
