/*
 * Speaks enough of the MongoDB wire protocol on a loopback port for a driver to connect and work
 * on collections held in memory. Each accepted connection gets a thread that reads one
 * length-prefixed message at a time, decodes it into a single command document, and dispatches on
 * that document's first key. Documents are stored as raw BSON bytes and parsed through borrowed
 * views when needed. Collections, cursors and command logs are shared by the connection threads
 * and the test under mutex_. Shutdown wakes the acceptor first, then unblocks and joins the
 * connection threads, and closes the sockets last.
 */
#include "fakes/mongo_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kavrin::testing {

namespace {

// A request in the older OP_QUERY form is answered with OP_REPLY, and an OP_MSG request with
// another OP_MSG.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;

int32_t read_i32(const char* p) {
  int32_t v;
  // Copied rather than read through a cast pointer, because the value can sit at any offset in a
  // message and need not be aligned.
  std::memcpy(&v, p, 4);
  return v;  // the wire is little-endian, as is this machine
}

void put_i32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_i64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

bool read_exact(int fd, char* buffer, size_t n) {
  while (n > 0) {
    // recv may deliver fewer bytes than asked for, hence the loop. A closed connection (0) and an
    // error (-1) both end the read as a failure.
    ssize_t got = ::recv(fd, buffer, n, 0);
    if (got <= 0) return false;
    buffer += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns writing to a client that has gone away into an error return; otherwise
    // SIGPIPE would end the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string bytes_of(const bson_t* doc) { return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len); }

// The document borrows the bytes without copying them, so the string must outlive it and stay
// unchanged while it is in use. Returns false when the length inside the BSON does not agree with
// the size of the string.
bool view(const std::string& bytes, bson_t* doc) {
  return bson_init_static(doc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The value is wrapped in a one-member document because the JSON writer takes only documents.
// Canonical form spells out the type: an int32 5 becomes $numberInt and an int64 5 becomes
// $numberLong, so their texts differ.
std::string canonical_json(const bson_value_t* value) {
  bson_t wrapper = BSON_INITIALIZER;
  bson_append_value(&wrapper, "v", 1, value);
  char* text = bson_as_canonical_extended_json(&wrapper, nullptr);
  std::string out = text ? text : "";
  bson_free(text);
  bson_destroy(&wrapper);
  return out;
}

bool is_number(bson_type_t t) { return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE; }

// Callers check is_number() first; whatever is not an integer is read as a double here.
double number_of(const bson_value_t* v) {
  switch (v->value_type) {
    case BSON_TYPE_INT32: return v->value.v_int32;
    case BSON_TYPE_INT64: return static_cast<double>(v->value.v_int64);
    default: return v->value.v_double;
  }
}

bool values_equal(const bson_value_t* a, const bson_value_t* b) {
  if (is_number(a->value_type) && is_number(b->value_type)) {
    // Two integers are compared as int64, because a double cannot hold each of them exactly:
    // 9007199254740993 would equal 9007199254740992. With a double on either side both are
    // compared as doubles, so 1 matches 1.0.
    if (a->value_type != BSON_TYPE_DOUBLE && b->value_type != BSON_TYPE_DOUBLE) {
      int64_t x = a->value_type == BSON_TYPE_INT32 ? a->value.v_int32 : a->value.v_int64;
      int64_t y = b->value_type == BSON_TYPE_INT32 ? b->value.v_int32 : b->value.v_int64;
      return x == y;
    }
    return number_of(a) == number_of(b);
  }
  if (a->value_type != b->value_type) return false;
  // For documents the text follows the member order, so {a:1,b:2} and {b:2,a:1} are different
  // values.
  return canonical_json(a) == canonical_json(b);
}

// Top-level equality on every member of the filter; operators are not understood.
bool matches(const bson_t* filter, const bson_t* doc) {
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return false;
  // An empty filter leaves this loop at once and matches every document.
  while (bson_iter_next(&f)) {
    const char* key = bson_iter_key(&f);
    if (key[0] == '$') return false;
    bson_iter_t d;
    bool present = bson_iter_init_find(&d, doc, key);
    const bson_value_t* want = bson_iter_value(&f);
    if (!present) {
      // As in MongoDB, a filter asking for null also matches a document that lacks the member.
      if (want->value_type != BSON_TYPE_NULL) return false;
      continue;
    }
    if (!values_equal(want, bson_iter_value(&d))) return false;
  }
  return true;
}

void error_reply(bson_t* reply, int32_t code, const char* code_name, const std::string& message) {
  // Drops whatever was appended to the reply before, so that the error is its whole content and
  // "ok" appears once.
  bson_reinit(reply);
  BSON_APPEND_DOUBLE(reply, "ok", 0.0);
  BSON_APPEND_UTF8(reply, "errmsg", message.c_str());
  BSON_APPEND_INT32(reply, "code", code);
  BSON_APPEND_UTF8(reply, "codeName", code_name);
}

// On false the reply already holds the error, and the caller has to return without appending to
// it.
bool valid_namespace(const std::string& db, const std::string& coll, bson_t* reply) {
  if (!db.empty() && !coll.empty()) return true;
  error_reply(reply, 73, "InvalidNamespace", "Invalid namespace specified '" + db + "." + coll + "'");
  return false;
}

// A missing member and one of another type both give an empty string, which valid_namespace() then
// refuses when it was meant as a collection name.
std::string utf8_member(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return {};
}

// A BSON array is laid out as a document with the keys "0", "1" and so on, so both kinds can be
// opened the same way. The result points into doc and must not outlive it.
bool sub_document(const bson_t* doc, const char* key, bson_t* out) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it))) return false;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    bson_iter_array(&it, &len, &data);
  }
  return bson_init_static(out, data, len);
}

}  // namespace

FakeMongoServer::FakeMongoServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reports after the bind; parallel
  // test runs therefore do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake mongo server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor polls without a timeout, and a byte in this pipe is what wakes it at shutdown.
  // The thread starts after the pipe exists because its first poll already uses it.
  if (::pipe(wake_fds_) != 0) throw std::runtime_error("fake mongo server: pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeMongoServer::~FakeMongoServer() {
  stopping_ = true;
  (void)!::write(wake_fds_[1], "x", 1);
  // Once the acceptor has ended, no further connection or worker can be added behind the shutdown
  // below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // A worker may be blocked in recv; shutting the socket down makes that call return, so the
    // worker can finish.
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without holding mutex_, since a worker may still need it to complete its current
  // command.
  for (auto& t : workers) t.join();
  // Closed only after the joins, so a descriptor number cannot be reused by the system while a
  // worker still reads or writes on it.
  for (int fd : client_fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string FakeMongoServer::connection_text() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

void FakeMongoServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // A failed poll, for instance one interrupted by a signal, just goes round again to the check
    // of stopping_.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The list keeps the descriptor until the destructor closes it; serve() returns without
    // closing it.
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeMongoServer::serve(int fd) {
  while (!stopping_) {
    char header[16];
    if (!read_exact(fd, header, sizeof header)) return;
    int32_t length = read_i32(header);
    // The length counts the 16 header bytes, so a length of 60 leaves 44 bytes to read. The upper
    // bound equals the maxMessageSizeBytes announced in the hello reply.
    if (length < 16 || length > 48'000'000) return;
    std::string message(header, sizeof header);
    message.resize(static_cast<size_t>(length));
    if (!read_exact(fd, message.data() + 16, message.size() - 16)) return;
    if (!handle_message(fd, message)) return;
  }
}

// Returning false ends the connection's loop in serve(). The header holds four int32 values:
// length, request id, the id being answered and the opcode, at offsets 0, 4, 8 and 12.
bool FakeMongoServer::handle_message(int fd, const std::string& message) {
  const int32_t request_id = read_i32(message.data() + 4);
  const int32_t opcode = read_i32(message.data() + 12);
  bson_t reply = BSON_INITIALIZER;
  std::string out;
  auto header = [&](int32_t op) {
    // Holds the place of the total length, which is known and written only once the reply is
    // complete.
    put_i32(out, 0);
    put_i32(out, 0);
    // Echoes the client's request id, by which the driver pairs the reply with its request.
    put_i32(out, request_id);
    put_i32(out, op);
  };
  bool more_to_come = false;

  if (opcode == kOpQuery) {
    // After the header come 4 bytes of flags, the collection name with its terminator, and two
    // int32 counts that are skipped. For "admin.$cmd" that is 20 + 10 + 1 + 8, so the command
    // document starts at offset 39.
    size_t pos = 16 + 4;
    std::string full_name(message.c_str() + pos);
    pos += full_name.size() + 1 + 8;
    bson_t cmd;
    if (pos + 4 > message.size() ||
        !bson_init_static(&cmd, reinterpret_cast<const uint8_t*>(message.data() + pos), read_i32(message.data() + pos))) {
      bson_destroy(&reply);
      return false;
    }
    // The database is the part before the first dot: "admin.$cmd" gives admin.
    command(full_name.substr(0, full_name.find('.')), &cmd, &reply);
    header(kOpReply);
    put_i32(out, 0);  // response flags
    put_i64(out, 0);  // cursor id
    put_i32(out, 0);  // starting from
    put_i32(out, 1);  // documents returned
  } else if (opcode == kOpMsg) {
    uint32_t flags = static_cast<uint32_t>(read_i32(message.data() + 16));
    more_to_come = flags & kMoreToCome;
    // A checksum, if flagged, takes the last 4 bytes. It is left out of the sections and not
    // verified.
    size_t end = message.size() - ((flags & kChecksumPresent) ? 4 : 0);
    size_t pos = 20;
    std::string body;
    std::vector<std::pair<std::string, std::vector<std::string>>> sequences;
    while (pos < end) {
      char kind = message[pos++];
      int32_t size = read_i32(message.data() + pos);
      if (kind == 0) {
        // The size just read is the document's own first field, so the copy starts at it and pos
        // has not moved past it.
        body.assign(message.data() + pos, static_cast<size_t>(size));
        pos += static_cast<size_t>(size);
      } else {
        // Here the size covers itself, the identifier and the documents: "documents" with one
        // document of 30 bytes gives 4 + 10 + 30 = 44.
        size_t section_end = pos + static_cast<size_t>(size);
        pos += 4;
        std::string identifier(message.c_str() + pos);
        pos += identifier.size() + 1;
        std::vector<std::string> docs;
        while (pos < section_end) {
          int32_t doc_size = read_i32(message.data() + pos);
          docs.emplace_back(message.data() + pos, static_cast<size_t>(doc_size));
          pos += static_cast<size_t>(doc_size);
        }
        sequences.emplace_back(std::move(identifier), std::move(docs));
      }
    }
    // Document sequences become arrays of the command, as the server reads them.
    bson_t body_doc;
    view(body, &body_doc);
    bson_t cmd = BSON_INITIALIZER;
    // Copied into a document of its own because body_doc is a read-only view and the arrays below
    // have to be appended. An insert thus reaches reply_insert() in one form, whether its
    // documents came in the body or as a sequence.
    bson_concat(&cmd, &body_doc);
    for (auto& [identifier, docs] : sequences) {
      bson_t array;
      bson_append_array_begin(&cmd, identifier.c_str(), -1, &array);
      for (size_t i = 0; i < docs.size(); ++i) {
        bson_t item;
        view(docs[i], &item);
        bson_append_document(&array, std::to_string(i).c_str(), -1, &item);
      }
      bson_append_array_end(&cmd, &array);
    }
    // OP_MSG has no collection name in its frame; the database travels in the command as $db.
    command(utf8_member(&cmd, "$db"), &cmd, &reply);
    bson_destroy(&cmd);
    header(kOpMsg);
    put_i32(out, 0);  // flags
    out.push_back(0);  // body section
  } else {
    bson_destroy(&reply);
    return false;
  }
  out += bytes_of(&reply);
  bson_destroy(&reply);
  int32_t total = static_cast<int32_t>(out.size());
  // Fills in the length reserved by header(), counting the header itself.
  std::memcpy(out.data(), &total, 4);
  // With this flag the client does not wait for an answer, and one sent anyway would be out of
  // step with its next request. The command has still been carried out.
  if (more_to_come) return true;
  return write_all(fd, out);
}

void FakeMongoServer::command(const std::string& db, const bson_t* cmd, bson_t* reply) {
  bson_iter_t it;
  if (!bson_iter_init(&it, cmd) || !bson_iter_next(&it)) {
    error_reply(reply, 59, "CommandNotFound", "no command");
    return;
  }
  // The first key of a command document is its name, so member order matters here.
  const std::string name = bson_iter_key(&it);
  const bool handshake = name == "hello" || name == "isMaster" || name == "ismaster";
  {
    // The lock covers the logging and is released before the dispatch, as the reply methods take
    // mutex_ themselves.
    std::lock_guard lock(mutex_);
    if (handshake) {
      bson_iter_t app;
      // Follows the dotted path through nested documents; a handshake without an application name
      // leaves the earlier value in place.
      if (bson_iter_init(&app, cmd) && bson_iter_find_descendant(&app, "client.application.name", &app) &&
          BSON_ITER_HOLDS_UTF8(&app)) {
        app_name_ = bson_iter_utf8(&app, nullptr);
      }
    } else if (name != "ping") {
      commands_.push_back(name);
      command_dbs_.push_back(db);
    }
  }
  if (handshake) {
    reply_hello(reply);
  } else if (name == "ping" || name == "endSessions") {
    BSON_APPEND_DOUBLE(reply, "ok", 1.0);
  } else if (name == "buildInfo" || name == "buildinfo") {
    BSON_APPEND_UTF8(reply, "version", "6.0.0");
    BSON_APPEND_DOUBLE(reply, "ok", 1.0);
  } else if (name == "find") {
    reply_find(db, cmd, reply);
  } else if (name == "getMore") {
    reply_get_more(db, cmd, reply);
  } else if (name == "killCursors") {
    BSON_APPEND_DOUBLE(reply, "ok", 1.0);
  } else if (name == "insert") {
    reply_insert(db, cmd, reply);
  } else if (name == "update") {
    reply_update(db, cmd, reply);
  } else if (name == "listCollections") {
    reply_list_collections(db, reply);
  } else if (name == "create") {
    reply_create(db, cmd, reply);
  } else {
    error_reply(reply, 59, "CommandNotFound", "no such command: '" + name + "'");
  }
}

void FakeMongoServer::reply_hello(bson_t* reply) {
  int32_t connection_id;
  {
    std::lock_guard lock(mutex_);
    // Counted per handshake, not per socket: a second hello on one connection gets a new number.
    connection_id = next_connection_++;
  }
  BSON_APPEND_BOOL(reply, "helloOk", true);
  // A primary that reports no replica set name is taken by a driver for a standalone server, so it
  // does not go looking for other members.
  BSON_APPEND_BOOL(reply, "ismaster", true);
  BSON_APPEND_BOOL(reply, "isWritablePrimary", true);
  BSON_APPEND_INT32(reply, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(reply, "maxMessageSizeBytes", 48'000'000);
  BSON_APPEND_INT32(reply, "maxWriteBatchSize", 100'000);
  BSON_APPEND_DATE_TIME(reply, "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  BSON_APPEND_INT32(reply, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(reply, "connectionId", connection_id);
  // A driver refuses a server whose wire version range does not overlap its own; the wide range
  // from 0 keeps that from happening at the lower end.
  BSON_APPEND_INT32(reply, "minWireVersion", 0);
  BSON_APPEND_INT32(reply, "maxWireVersion", 17);
  BSON_APPEND_BOOL(reply, "readOnly", false);
  BSON_APPEND_DOUBLE(reply, "ok", 1.0);
}

FakeMongoServer::Collection* FakeMongoServer::find_collection(const std::string& db, const std::string& name,
                                                              bool create) {
  // Callers hold mutex_ and use the returned pointer before releasing it, since the collection
  // lives in the shared list. Looking up an unknown database adds an empty entry for it, even when
  // create is false.
  auto& colls = databases_[db];
  for (auto& c : colls) {
    if (c.name == name) return &c;
  }
  if (!create) return nullptr;
  colls.push_back(Collection{name, {}});
  return &colls.back();
}

void FakeMongoServer::append_cursor(bson_t* reply, int64_t id, const std::string& ns, const char* batch_name,
                                    Cursor& cursor, size_t batch_size) {
  bson_t cursor_doc, batch;
  BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &cursor_doc);
  // Five documents in batches of two go out as 0-1, 2-3 and 4. The first two replies carry the
  // cursor id; the third brings next to 5 and reports id 0.
  size_t end = std::min(cursor.docs.size(), cursor.next + batch_size);
  BSON_APPEND_ARRAY_BEGIN(&cursor_doc, batch_name, &batch);
  for (size_t i = cursor.next; i < end; ++i) {
    bson_t doc;
    view(cursor.docs[i], &doc);
    // Array keys restart at "0" in each batch, which is why cursor.next is moved on only after the
    // loop.
    bson_append_document(&batch, std::to_string(i - cursor.next).c_str(), -1, &doc);
  }
  bson_append_array_end(&cursor_doc, &batch);
  cursor.next = end;
  bool more = cursor.next < cursor.docs.size();
  // Id 0 tells the client that the cursor is exhausted and no getMore should follow.
  BSON_APPEND_INT64(&cursor_doc, "id", more ? id : 0);
  BSON_APPEND_UTF8(&cursor_doc, "ns", ns.c_str());
  bson_append_document_end(reply, &cursor_doc);
  BSON_APPEND_DOUBLE(reply, "ok", 1.0);
}

void FakeMongoServer::reply_find(const std::string& db, const bson_t* cmd, bson_t* reply) {
  std::string coll = utf8_member(cmd, "find");
  if (!valid_namespace(db, coll, reply)) return;
  bson_t filter;
  bool has_filter = sub_document(cmd, "filter", &filter);
  std::lock_guard lock(mutex_);
  Cursor cursor{db + "." + coll, {}, 0};
  if (Collection* c = find_collection(db, coll, false)) {
    for (const auto& bytes : c->docs) {
      bson_t doc;
      view(bytes, &doc);
      // The matching bytes are copied into the cursor, so inserts and updates between two batches
      // do not change its result.
      if (!has_filter || matches(&filter, &doc)) cursor.docs.push_back(bytes);
    }
  }
  int64_t id = next_cursor_++;
  append_cursor(reply, id, cursor.ns, "firstBatch", cursor, batch_size_);
  // Kept only while documents remain; a result that fits in the first batch leaves nothing behind
  // in cursors_.
  if (cursor.next < cursor.docs.size()) cursors_.emplace(id, std::move(cursor));
}

void FakeMongoServer::reply_get_more(const std::string&, const bson_t* cmd, bson_t* reply) {
  bson_iter_t it;
  int64_t id = bson_iter_init_find(&it, cmd, "getMore") ? bson_iter_as_int64(&it) : 0;
  std::lock_guard lock(mutex_);
  auto found = cursors_.find(id);
  // fail_get_more_ works once: exchange() clears it as it is read. An unknown id is decided before
  // that, so it does not use up a failure the test has armed.
  if (found == cursors_.end() || fail_get_more_.exchange(false)) {
    if (found != cursors_.end()) cursors_.erase(found);
    error_reply(reply, 43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
    return;
  }
  append_cursor(reply, id, found->second.ns, "nextBatch", found->second, batch_size_);
  // Erased after the reply is built, because append_cursor() reads its name and documents from
  // this entry.
  if (found->second.next >= found->second.docs.size()) cursors_.erase(found);
}

void FakeMongoServer::reply_insert(const std::string& db, const bson_t* cmd, bson_t* reply) {
  std::string coll = utf8_member(cmd, "insert");
  if (!valid_namespace(db, coll, reply)) return;
  bson_t docs;
  int32_t n = 0;
  std::lock_guard lock(mutex_);
  // The collection comes into being even if no document ends up stored in it.
  Collection* c = find_collection(db, coll, true);
  // A document whose _id is taken is refused as a unique index would; an
  // ordered insert stops there, an unordered one goes on.
  bson_iter_t ordered_it;
  // A command without the member counts as ordered, which is MongoDB's default.
  const bool ordered = !bson_iter_init_find(&ordered_it, cmd, "ordered") || bson_iter_as_bool(&ordered_it);
  // Turns an _id into text that can be compared, and gives nothing when the document has none. An
  // int32 7 and an int64 7 both become "number 7".
  auto id_key = [](const uint8_t* data, uint32_t len) -> std::optional<std::string> {
    bson_t doc;
    bson_iter_t id;
    if (!bson_init_static(&doc, data, len) || !bson_iter_init_find(&id, &doc, "_id")) return std::nullopt;
    // Numbers are one key by value, whatever their width.
    if (BSON_ITER_HOLDS_INT32(&id) || BSON_ITER_HOLDS_INT64(&id)) return "number " + std::to_string(bson_iter_as_int64(&id));
    bson_t only = BSON_INITIALIZER;
    bson_append_iter(&only, "_id", 3, &id);
    char* json = bson_as_canonical_extended_json(&only, nullptr);
    std::string key = json ? json : "";
    bson_free(json);
    bson_destroy(&only);
    return key;
  };
  bson_t write_errors = BSON_INITIALIZER;
  int32_t refused = 0;
  if (sub_document(cmd, "documents", &docs)) {
    bson_iter_t it;
    bson_iter_init(&it, &docs);
    for (int32_t index = 0; bson_iter_next(&it); ++index) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      auto key = id_key(data, len);
      bool taken = false;
      // The list includes documents stored earlier by this same command, so a duplicate within one
      // batch is caught as well.
      for (const auto& stored : c->docs) {
        // The check of key matters because two empty optionals compare equal: without it, a second
        // document lacking an _id would be refused as a duplicate.
        if (key && id_key(reinterpret_cast<const uint8_t*>(stored.data()), static_cast<uint32_t>(stored.size())) == key) {
          taken = true;
        }
      }
      if (taken) {
        bson_t entry;
        // The array key counts the errors while "index" gives the position in the command. An
        // unordered insert of ids 1, 1, 2, 2 reports errors "0" and "1" at index 1 and 3, with n
        // at 2.
        const std::string name = std::to_string(refused++);
        bson_append_document_begin(&write_errors, name.c_str(), -1, &entry);
        BSON_APPEND_INT32(&entry, "index", index);
        BSON_APPEND_INT32(&entry, "code", 11000);
        BSON_APPEND_UTF8(&entry, "errmsg", ("E11000 duplicate key error collection: " + db + "." + coll +
                                            " index: _id_ dup key: " + *key).c_str());
        bson_append_document_end(&write_errors, &entry);
        if (ordered) break;
        continue;
      }
      c->docs.emplace_back(reinterpret_cast<const char*>(data), len);
      ++n;
    }
  }
  BSON_APPEND_INT32(reply, "n", n);
  if (refused > 0) BSON_APPEND_ARRAY(reply, "writeErrors", &write_errors);
  bson_destroy(&write_errors);
  // A refused document does not fail the command: ok stays 1 and the refusal is reported in
  // writeErrors.
  BSON_APPEND_DOUBLE(reply, "ok", 1.0);
}

void FakeMongoServer::reply_update(const std::string& db, const bson_t* cmd, bson_t* reply) {
  std::string coll = utf8_member(cmd, "update");
  if (!valid_namespace(db, coll, reply)) return;
  bson_t updates;
  int32_t matched = 0, modified = 0;
  std::lock_guard lock(mutex_);
  // Not created when missing, so an update of an unknown collection reports zero matches.
  Collection* c = find_collection(db, coll, false);
  if (sub_document(cmd, "updates", &updates) && c) {
    bson_iter_t it;
    bson_iter_init(&it, &updates);
    while (bson_iter_next(&it)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      bson_t statement, q, u, set;
      bson_init_static(&statement, data, len);
      // One such statement turns the whole reply into an error, though changes made by statements
      // before it remain stored.
      if (!sub_document(&statement, "q", &q) || !sub_document(&statement, "u", &u) || !sub_document(&u, "$set", &set)) {
        error_reply(reply, 9, "FailedToParse", "only $set updates are understood");
        return;
      }
      for (auto& bytes : c->docs) {
        bson_t doc;
        view(bytes, &doc);
        if (!matches(&q, &doc)) continue;
        ++matched;
        // The new document: the old members, with $set members replaced or appended.
        bson_t updated = BSON_INITIALIZER;
        bool changed = false;
        bson_iter_t old;
        bson_iter_init(&old, &doc);
        // Walking the old members first keeps their order: {a:1,b:2} with $set {b:3,c:4} becomes
        // {a:1,b:3,c:4}.
        while (bson_iter_next(&old)) {
          bson_iter_t replacement;
          if (bson_iter_init_find(&replacement, &set, bson_iter_key(&old))) {
            // The canonical text includes the type, so replacing an int32 1 by an int64 1 counts
            // as a change.
            if (canonical_json(bson_iter_value(&old)) != canonical_json(bson_iter_value(&replacement))) changed = true;
            bson_append_iter(&updated, bson_iter_key(&old), -1, &replacement);
          } else {
            bson_append_iter(&updated, bson_iter_key(&old), -1, &old);
          }
        }
        bson_iter_t added;
        bson_iter_init(&added, &set);
        while (bson_iter_next(&added)) {
          bson_iter_t existing;
          if (!bson_iter_init_find(&existing, &doc, bson_iter_key(&added))) {
            bson_append_iter(&updated, bson_iter_key(&added), -1, &added);
            changed = true;
          }
        }
        if (changed) {
          // doc and its iterators point into bytes, so it is overwritten only after both walks are
          // done.
          bytes = bytes_of(&updated);
          ++modified;
        }
        bson_destroy(&updated);
        break;  // update one
      }
    }
  }
  // n counts matches and nModified real changes: setting a member to the value it already has
  // gives 1 and 0.
  BSON_APPEND_INT32(reply, "n", matched);
  BSON_APPEND_INT32(reply, "nModified", modified);
  BSON_APPEND_DOUBLE(reply, "ok", 1.0);
}

void FakeMongoServer::reply_list_collections(const std::string& db, bson_t* reply) {
  std::lock_guard lock(mutex_);
  Cursor cursor{db + ".$cmd.listCollections", {}, 0};
  for (const auto& c : databases_[db]) {
    bson_t info = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&info, "name", c.name.c_str());
    BSON_APPEND_UTF8(&info, "type", "collection");
    cursor.docs.push_back(bytes_of(&info));
    bson_destroy(&info);
  }
  // The batch size is the full count, so everything goes out in one reply and the id is reported
  // as 0; this cursor is not kept.
  append_cursor(reply, 0, cursor.ns, "firstBatch", cursor, cursor.docs.size());
}

void FakeMongoServer::reply_create(const std::string& db, const bson_t* cmd, bson_t* reply) {
  std::string coll = utf8_member(cmd, "create");
  if (!valid_namespace(db, coll, reply)) return;
  std::lock_guard lock(mutex_);
  // An explicit create refuses an existing name, unlike an insert, which uses the collection it
  // finds.
  if (find_collection(db, coll, false)) {
    error_reply(reply, 48, "NamespaceExists", "Collection " + db + "." + coll + " already exists.");
    return;
  }
  find_collection(db, coll, true);
  BSON_APPEND_DOUBLE(reply, "ok", 1.0);
}

void FakeMongoServer::add_document(const std::string& db, const std::string& collection,
                                   const std::string& extended_json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(extended_json.data()),
                                   static_cast<ssize_t>(extended_json.size()), &error);
  // Throwing makes a mistyped seed document fail the test at once instead of showing up later as
  // missing data.
  if (!doc) throw std::runtime_error(std::string("fake mongo server: bad seed document: ") + error.message);
  // The bytes are copied into the store, so the parsed document can be freed right after.
  add_raw_document(db, collection, bytes_of(doc));
  bson_destroy(doc);
}

void FakeMongoServer::add_raw_document(const std::string& db, const std::string& collection, std::string bson_bytes) {
  std::lock_guard lock(mutex_);
  // The bytes are stored without a check, which lets a test plant documents that JSON could not
  // express.
  find_collection(db, collection, true)->docs.push_back(std::move(bson_bytes));
}

void FakeMongoServer::add_collection(const std::string& db, const std::string& collection) {
  std::lock_guard lock(mutex_);
  find_collection(db, collection, true);
}

std::vector<std::string> FakeMongoServer::documents(const std::string& db, const std::string& collection) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (Collection* c = find_collection(db, collection, false)) {
    for (const auto& bytes : c->docs) {
      bson_t doc;
      view(bytes, &doc);
      char* text = bson_as_canonical_extended_json(&doc, nullptr);
      // Bytes that cannot be rendered still take a place in the list, so positions and count agree
      // with what is stored.
      out.emplace_back(text ? text : "<invalid>");
      bson_free(text);
    }
  }
  return out;
}

std::vector<std::string> FakeMongoServer::commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> FakeMongoServer::command_databases() {
  std::lock_guard lock(mutex_);
  return command_dbs_;
}

std::optional<std::string> FakeMongoServer::application_name() {
  std::lock_guard lock(mutex_);
  // Empty until a handshake has named an application; with several connections the latest name
  // stands.
  return app_name_;
}

}  // namespace kavrin::testing
