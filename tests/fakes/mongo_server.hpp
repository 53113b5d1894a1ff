#pragma once
// A MongoDB server small enough for tests: speaks the wire protocol (the
// OP_QUERY handshake, OP_MSG commands) on a loopback port and keeps its
// collections in memory. It understands hello, ping, buildInfo, find, getMore,
// killCursors, insert, update ($set), listCollections, create and endSessions;
// filters match by equality, numbers by value.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <bson/bson.h>

namespace kavrin::testing {

class FakeMongoServer {
 public:
  FakeMongoServer();
  ~FakeMongoServer();
  FakeMongoServer(const FakeMongoServer&) = delete;
  FakeMongoServer& operator=(const FakeMongoServer&) = delete;

  uint16_t port() const { return port_; }
  std::string connection_text() const;

  // Seeds a document given as canonical or relaxed Extended JSON text.
  void add_document(const std::string& db, const std::string& collection, const std::string& extended_json);
  // Seeds a document given as raw BSON bytes, unchecked.
  void add_raw_document(const std::string& db, const std::string& collection, std::string bson_bytes);
  void add_collection(const std::string& db, const std::string& collection);
  // The stored documents as canonical Extended JSON.
  std::vector<std::string> documents(const std::string& db, const std::string& collection);

  // Documents per find or getMore reply.
  void set_batch_size(size_t n) { batch_size_ = n; }
  // The next getMore fails as if the cursor had gone.
  void fail_next_get_more() { fail_get_more_ = true; }

  // The names of the commands received, in order (hello and ping excluded).
  std::vector<std::string> commands();
  // The application name of the last handshake that carried one.
  std::optional<std::string> application_name();
  // The database each command named, in order with commands().
  std::vector<std::string> command_databases();

 private:
  struct Collection {
    std::string name;
    std::vector<std::string> docs;  // raw BSON
  };
  struct Cursor {
    std::string ns;
    std::vector<std::string> docs;
    size_t next = 0;
  };

  void accept_loop();
  void serve(int fd);
  bool handle_message(int fd, const std::string& message);
  void command(const std::string& db, const bson_t* cmd, bson_t* reply);

  void reply_hello(bson_t* reply);
  void reply_find(const std::string& db, const bson_t* cmd, bson_t* reply);
  void reply_get_more(const std::string& db, const bson_t* cmd, bson_t* reply);
  void reply_insert(const std::string& db, const bson_t* cmd, bson_t* reply);
  void reply_update(const std::string& db, const bson_t* cmd, bson_t* reply);
  void reply_list_collections(const std::string& db, bson_t* reply);
  void reply_create(const std::string& db, const bson_t* cmd, bson_t* reply);
  void append_cursor(bson_t* reply, int64_t id, const std::string& ns, const char* batch_name,
                     Cursor& cursor, size_t batch_size);

  Collection* find_collection(const std::string& db, const std::string& name, bool create);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;  // guards everything below
  std::vector<int> client_fds_;
  std::vector<std::thread> workers_;
  std::map<std::string, std::vector<Collection>> databases_;
  std::map<int64_t, Cursor> cursors_;
  int64_t next_cursor_ = 1000;
  int32_t next_connection_ = 1;
  std::vector<std::string> commands_;
  std::vector<std::string> command_dbs_;
  std::optional<std::string> app_name_;
  std::atomic<size_t> batch_size_{101};
  std::atomic<bool> fail_get_more_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace kavrin::testing
