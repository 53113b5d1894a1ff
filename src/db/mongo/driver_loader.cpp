#include "db/mongo/driver_loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <mongoc/mongoc.h>

namespace kavrin::mongo {
namespace {

constexpr const char* kDriverLibrary = "libmongoc-1.0.so.0";

struct LoadedDriver {
  void* handle = nullptr;
  std::string error;
};

const LoadedDriver& loaded_driver() {
  static const LoadedDriver driver = [] {
    LoadedDriver d;
    d.handle = ::dlopen(kDriverLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!d.handle) d.error = ::dlerror();
    return d;
  }();
  return driver;
}

// The driver's function of that name; a driver without it ends the process,
// as a missing symbol at start would have.
void* driver_symbol(const char* name) {
  const LoadedDriver& d = loaded_driver();
  void* symbol = d.handle ? ::dlsym(d.handle, name) : nullptr;
  if (!symbol) {
    std::fprintf(stderr, "MongoDB driver: %s\n", d.handle ? name : d.error.c_str());
    std::abort();
  }
  return symbol;
}

}  // namespace

Status load_driver() {
  const LoadedDriver& d = loaded_driver();
  if (!d.handle) return make_error("Cannot load the MongoDB driver: " + d.error);
  return {};
}

}  // namespace kavrin::mongo

// Each forwarder finds its function once.
#define KAVRIN_DRIVER_FUNCTION(name) \
  static const auto fn = reinterpret_cast<decltype(&::name)>(kavrin::mongo::driver_symbol(#name)); \
  return fn

extern "C" {

bool mongoc_client_command_simple(mongoc_client_t* client, const char* db_name, const bson_t* command, const mongoc_read_prefs_t* read_prefs, bson_t* reply, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_command_simple)(client, db_name, command, read_prefs, reply, error);
}

void mongoc_client_destroy(mongoc_client_t* client) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_destroy)(client);
}

mongoc_collection_t* mongoc_client_get_collection(mongoc_client_t* client, const char* db, const char* collection) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_get_collection)(client, db, collection);
}

mongoc_database_t* mongoc_client_get_database(mongoc_client_t* client, const char* name) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_get_database)(client, name);
}

mongoc_client_t* mongoc_client_new(const char* uri_string) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_new)(uri_string);
}

mongoc_client_t* mongoc_client_new_from_uri(const mongoc_uri_t* uri) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_new_from_uri)(uri);
}

void mongoc_client_pool_destroy(mongoc_client_pool_t* pool) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_pool_destroy)(pool);
}

mongoc_client_pool_t* mongoc_client_pool_new_with_error(const mongoc_uri_t* uri, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_pool_new_with_error)(uri, error);
}

mongoc_client_t* mongoc_client_pool_pop(mongoc_client_pool_t* pool) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_pool_pop)(pool);
}

void mongoc_client_pool_push(mongoc_client_pool_t* pool, mongoc_client_t* client) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_pool_push)(pool, client);
}

bool mongoc_client_pool_set_error_api(mongoc_client_pool_t* pool, int32_t version) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_pool_set_error_api)(pool, version);
}

bool mongoc_client_set_error_api(mongoc_client_t* client, int32_t version) {
  KAVRIN_DRIVER_FUNCTION(mongoc_client_set_error_api)(client, version);
}

void mongoc_collection_destroy(mongoc_collection_t* collection) {
  KAVRIN_DRIVER_FUNCTION(mongoc_collection_destroy)(collection);
}

mongoc_cursor_t* mongoc_collection_find_with_opts(mongoc_collection_t* collection, const bson_t* filter, const bson_t* opts, const mongoc_read_prefs_t* read_prefs) {
  KAVRIN_DRIVER_FUNCTION(mongoc_collection_find_with_opts)(collection, filter, opts, read_prefs);
}

bool mongoc_collection_insert_many(mongoc_collection_t* collection, const bson_t** documents, size_t n_documents, const bson_t* opts, bson_t* reply, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_collection_insert_many)(collection, documents, n_documents, opts, reply, error);
}

bool mongoc_collection_insert_one(mongoc_collection_t* collection, const bson_t* document, const bson_t* opts, bson_t* reply, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_collection_insert_one)(collection, document, opts, reply, error);
}

bool mongoc_collection_update_one(mongoc_collection_t* collection, const bson_t* selector, const bson_t* update, const bson_t* opts, bson_t* reply, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_collection_update_one)(collection, selector, update, opts, reply, error);
}

void mongoc_cursor_destroy(mongoc_cursor_t* cursor) {
  KAVRIN_DRIVER_FUNCTION(mongoc_cursor_destroy)(cursor);
}

bool mongoc_cursor_error(mongoc_cursor_t* cursor, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_cursor_error)(cursor, error);
}

bool mongoc_cursor_next(mongoc_cursor_t* cursor, const bson_t** bson) {
  KAVRIN_DRIVER_FUNCTION(mongoc_cursor_next)(cursor, bson);
}

mongoc_collection_t* mongoc_database_create_collection(mongoc_database_t* database, const char* name, const bson_t* options, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_database_create_collection)(database, name, options, error);
}

void mongoc_database_destroy(mongoc_database_t* database) {
  KAVRIN_DRIVER_FUNCTION(mongoc_database_destroy)(database);
}

char** mongoc_database_get_collection_names_with_opts(mongoc_database_t* database, const bson_t* opts, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_database_get_collection_names_with_opts)(database, opts, error);
}

void mongoc_init(void) {
  KAVRIN_DRIVER_FUNCTION(mongoc_init)();
}

void mongoc_log_set_handler(mongoc_log_func_t log_func, void* user_data) {
  KAVRIN_DRIVER_FUNCTION(mongoc_log_set_handler)(log_func, user_data);
}

void mongoc_uri_destroy(mongoc_uri_t* uri) {
  KAVRIN_DRIVER_FUNCTION(mongoc_uri_destroy)(uri);
}

mongoc_uri_t* mongoc_uri_new_with_error(const char* uri_string, bson_error_t* error) {
  KAVRIN_DRIVER_FUNCTION(mongoc_uri_new_with_error)(uri_string, error);
}

bool mongoc_uri_has_option(const mongoc_uri_t* uri, const char* key) {
  KAVRIN_DRIVER_FUNCTION(mongoc_uri_has_option)(uri, key);
}

bool mongoc_uri_set_option_as_int32(mongoc_uri_t* uri, const char* option, int32_t value) {
  KAVRIN_DRIVER_FUNCTION(mongoc_uri_set_option_as_int32)(uri, option, value);
}

bool mongoc_uri_set_appname(mongoc_uri_t* uri, const char* value) {
  KAVRIN_DRIVER_FUNCTION(mongoc_uri_set_appname)(uri, value);
}

}  // extern "C"
