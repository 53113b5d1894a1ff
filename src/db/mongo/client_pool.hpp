#pragma once
// The clients of one MongoDB connection. A mongoc client is not thread-safe,
// so every operation borrows one from a pool for its length; the pool shares
// the server monitoring and the server connections behind them.

#include <chrono>
#include <memory>
#include <string_view>

#include <mongoc/mongoc.h>

#include "common/result.hpp"

namespace kavrin::mongo {

inline constexpr const char* kApplicationName = "Kavrinex";

class ClientPool {
 public:
  // Parses the connection text and creates the pool; no round trip to the
  // server. Fails with the driver's error text. A `connect_limit` becomes the
  // driver's connect and server-selection time-outs, unless the text names
  // them: a server that is not there is then told in the driver's words.
  static Result<std::shared_ptr<ClientPool>> open(std::string_view connection_text,
                                                  std::chrono::milliseconds connect_limit = {});

  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // A client borrowed for one operation; handed back when it goes.
  class Lease {
   public:
    Lease(mongoc_client_pool_t* pool, mongoc_client_t* client) : pool_(pool), client_(client) {}
    ~Lease() { mongoc_client_pool_push(pool_, client_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    mongoc_client_t* get() const { return client_; }

   private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
  };

  Lease borrow();

  // Sends "ping" to the server. A client of its own tries each server once,
  // so a server that is down answers at once instead of after the pool's
  // server selection time.
  Status ping();

 private:
  ClientPool(mongoc_uri_t* uri, mongoc_client_pool_t* pool) : uri_(uri), pool_(pool) {}
  mongoc_uri_t* uri_;
  mongoc_client_pool_t* pool_;
};

}  // namespace kavrin::mongo
