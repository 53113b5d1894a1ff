#include "db/mongo/client_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "db/mongo/driver_loader.hpp"

namespace kavrin::mongo {

namespace {

// Only the driver's errors reach the log; its warnings and debug lines
// (server monitoring, retries) would flood it.
void log_driver_message(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level <= MONGOC_LOG_LEVEL_ERROR) spdlog::error("MongoDB driver ({}): {}", domain, message);
}

void init_driver_once() {
  static std::once_flag once;
  // The driver stays initialised for the life of the process.
  std::call_once(once, [] {
    mongoc_log_set_handler(log_driver_message, nullptr);
    mongoc_init();
  });
}

}  // namespace

Result<std::shared_ptr<ClientPool>> ClientPool::open(std::string_view connection_text,
                                                     std::chrono::milliseconds connect_limit) {
  KAVRIN_CHECK(load_driver());
  init_driver_once();
  bson_error_t error{};
  std::string text(connection_text);
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (!uri) return make_error(error.message);
  if (!mongoc_uri_set_appname(uri, kApplicationName)) {
    mongoc_uri_destroy(uri);
    return make_error("could not set the application name");
  }
  if (connect_limit.count() > 0) {
    const auto ms = static_cast<int32_t>(std::min<int64_t>(connect_limit.count(), INT32_MAX));
    for (const char* option : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS})
      if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, ms);
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (!pool) {
    mongoc_uri_destroy(uri);
    return make_error(error.message);
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<ClientPool>(new ClientPool(uri, pool));
}

ClientPool::~ClientPool() {
  mongoc_client_pool_destroy(pool_);
  mongoc_uri_destroy(uri_);
}

ClientPool::Lease ClientPool::borrow() { return Lease(pool_, mongoc_client_pool_pop(pool_)); }

Status ClientPool::ping() {
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(mongoc_client_new_from_uri(uri_),
                                                                            &mongoc_client_destroy);
  if (!client) return make_error("could not create a MongoDB client");
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_INT32(&command, "ping", 1);
  bson_error_t error{};
  bool ok = mongoc_client_command_simple(client.get(), "admin", &command, nullptr, nullptr, &error);
  bson_destroy(&command);
  if (!ok) return make_error(error.message);
  return {};
}

}  // namespace kavrin::mongo
