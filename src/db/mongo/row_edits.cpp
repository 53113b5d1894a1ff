// insert_row and update_row: one document each, with a shell-style display text.

#include <chrono>
#include <deque>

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

// Doubled braces are literal ones in a format string. For users, the key _id 1 and the column
// name, the text is db.users.updateOne({"_id":1}, {"$set": {"name":...}}); the new value is left
// out.
std::string update_display_text(std::string_view collection, const ValueMap& keys, std::string_view column) {
  return fmt::format("db.{}.updateOne({}, {{\"$set\": {{\"{}\":...}}}})", collection, compact_map_json(keys), column);
}

namespace {

// Stops at the first value that cannot be converted, leaving the document half filled; the callers
// then return without sending it.
Status map_to_document(const ValueMap& map, bson_t* doc) {
  for (const auto& [key, value] : map) KAVRIN_CHECK(append_json(doc, key, value));
  return {};
}

// An import's documents, sent by insertMany, unordered, so that one refused
// document (a duplicate _id) leaves the others of its batch in.
class MongoBulkInserter final : public RowInserter {
 public:
  MongoBulkInserter(std::shared_ptr<ClientPool> clients, std::string database, std::string collection,
                    std::vector<std::string> columns, RowOutcomeFn on_outcome)
      : clients_(std::move(clients)), database_(std::move(database)), collection_(std::move(collection)),
        columns_(std::move(columns)), on_outcome_(std::move(on_outcome)) {}

  void insert(std::vector<Json> values) override {
    Pending row;
    // The shorter list decides: two values for three columns give a document without the third
    // field, not one with a null.
    for (size_t i = 0; i < values.size() && i < columns_.size(); ++i) {
      if (Status appended = append_json(row.document.doc, columns_[i], values[i]); !appended.ok()) {
        row.outcome = std::move(appended);  // refused before anything is sent, as insert_row does
        break;
      }
    }
    // A refused row leaves queued_ as it was, so it neither counts towards a batch nor starts the
    // clock. The first document after a flush does both.
    if (!row.outcome && queued_++ == 0) started_ = std::chrono::steady_clock::now();
    // Refused rows wait in the same queue, so outcomes are reported in the order of the insert
    // calls.
    pending_.push_back(std::move(row));
    // The age of a batch is tested only when a row arrives, as no timer runs. started_ means
    // something only while queued_ is above zero.
    if (queued_ >= kBatchDocuments || (queued_ > 0 && std::chrono::steady_clock::now() - started_ >= kBatchTime)) {
      flush();
    }
  }

  // Must follow the last insert: it sends the final, partly filled batch, and rows still pending
  // get their outcome from it.
  void finish() override { flush(); }

 private:
  // bson_t carries an alignment attribute that a template argument would drop.
  struct OwnedDocument {
    OwnedDocument() : doc(bson_new()) {}
    ~OwnedDocument() {
      if (doc) bson_destroy(doc);
    }
    // Emptying the source leaves one owner, so moving a row into the queue does not free its
    // document twice.
    OwnedDocument(OwnedDocument&& other) noexcept : doc(other.doc) { other.doc = nullptr; }
    OwnedDocument(const OwnedDocument&) = delete;
    bson_t* doc;
  };
  struct Pending {
    OwnedDocument document;
    // Empty while the document has still to be sent; once set, the row is decided and flush does
    // not send it.
    std::optional<Status> outcome;
  };
  // Holds exactly one pointer, so that send can pass the vector's storage to the driver as an
  // array of document pointers.
  struct DocumentRef {
    const bson_t* doc;
  };
  static constexpr size_t kBatchDocuments = 1000;
  static constexpr std::chrono::milliseconds kBatchTime{250};

  // Sends the undecided rows, then reports all of them. at maps a position in the batch back to
  // the queue: if the second of three rows was refused, at is {0, 2}.
  void flush() {
    std::vector<DocumentRef> documents;
    std::vector<size_t> at;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].outcome) continue;
      documents.push_back({pending_[i].document.doc});
      at.push_back(i);
    }
    if (!documents.empty()) send(documents, at);
    // Each outcome is set by now, by insert for a refused row or by send for the others, which the
    // dereference relies on.
    for (auto& row : pending_) on_outcome_(*row.outcome);
    // documents only borrows its pointers from the queue, so the queue is cleared after the send.
    pending_.clear();
    queued_ = 0;
  }

  void send(std::vector<DocumentRef>& documents, const std::vector<size_t>& at) {
    static_assert(sizeof(DocumentRef) == sizeof(const bson_t*));
    auto client = clients_->borrow();
    MongoPtr<mongoc_collection_t> collection(
        mongoc_client_get_collection(client.get(), database_.c_str(), collection_.c_str()));
    BsonDocument options;
    BSON_APPEND_BOOL(options.get(), "ordered", false);
    BsonDocument reply;
    bson_error_t error{};
    const bool ok = mongoc_collection_insert_many(collection.get(), reinterpret_cast<const bson_t**>(documents.data()),
                                                  documents.size(), options.get(),
                                                  reply.get(), &error);
    bool named = false;  // whether the reply said which documents it refused
    bson_iter_t it, errors;
    // The reply is searched only after a failure. A lost connection leaves no writeErrors, and
    // then no document is singled out.
    if (!ok && bson_iter_init_find(&it, reply.get(), "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &errors)) {
      while (bson_iter_next(&errors)) {
        bson_iter_t entry, field;
        if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &entry)) continue;
        int64_t index = -1;
        // The general error text stands in for an entry that has no errmsg.
        std::string message = error.message;
        // Walks all fields of the entry, so index and errmsg may come in either order.
        while (bson_iter_next(&entry)) {
          field = entry;
          if (std::string_view(bson_iter_key(&field)) == "index" && BSON_ITER_HOLDS_NUMBER(&field)) {
            index = bson_iter_as_int64(&field);
          } else if (std::string_view(bson_iter_key(&field)) == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) {
            message = bson_iter_utf8(&field, nullptr);
          }
        }
        // The server counts within the documents sent, not within the queue: with at as {0, 2},
        // index 1 is queue row 2. An index outside the batch is ignored.
        if (index >= 0 && static_cast<size_t>(index) < at.size()) {
          pending_[at[static_cast<size_t>(index)]].outcome = make_error(std::move(message));
          named = true;
        }
      }
    }
    for (size_t i : at) {
      // Once the reply has named a document, the unnamed ones count as inserted: of three sent
      // with index 1 refused, the first and third succeed.
      if (pending_[i].outcome) continue;
      // Refused as a whole (a lost link, a refused namespace): no document is known to be in.
      pending_[i].outcome = ok || named ? Status() : Status(make_error(error.message));
    }
  }

  // Shared ownership keeps the pool alive for an import that outlasts the database object.
  std::shared_ptr<ClientPool> clients_;
  std::string database_, collection_;
  std::vector<std::string> columns_;
  RowOutcomeFn on_outcome_;
  std::deque<Pending> pending_;
  size_t queued_ = 0;  // documents waiting to be sent
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

// Sends nothing itself, but a bad name fails here, before any row is taken.
Result<std::unique_ptr<RowInserter>> MongoDatabase::start_insert(std::string_view table,
                                                                 std::vector<std::string> columns, OptText catalog,
                                                                 OptText schema, RowOutcomeFn on_outcome,
                                                                 std::stop_token) {
  const std::string db_name = choose_database(catalog, schema);
  KAVRIN_CHECK(check_names(db_name, table));
  return std::unique_ptr<RowInserter>(std::make_unique<MongoBulkInserter>(
      clients_, db_name, std::string(table), std::move(columns), std::move(on_outcome)));
}

Result<RowEditResult> MongoDatabase::insert_row(std::string_view table, ValueMap row, OptText catalog,
                                                OptText schema, std::stop_token) {
  const std::string db_name = choose_database(catalog, schema);
  KAVRIN_CHECK(check_names(db_name, table));
  BsonDocument document;
  // Conversion comes before borrowing, so a value BSON cannot hold fails without using a client.
  KAVRIN_CHECK(map_to_document(row, document.get()));
  std::string display = insert_display_text(table, row);

  auto client = clients_->borrow();
  // A string_view need not end in a NUL, and the driver wants a C string, hence the copy.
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
  // Opens the inner document of {"$set": {column: value}} inside update; 4 is the length of
  // "$set".
  if (!bson_append_document_begin(update.get(), "$set", 4, &set)) return make_error("The update is too large for BSON");
  Status member = append_json(&set, column, value);
  // Closes the inner document before the error is looked at, because update must not be used while
  // its child is open.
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
  // Counts modified documents, not matched ones: setting a field to the value it already has gives
  // 0, as does a filter that matches nothing.
  uint64_t modified = 0;
  if (bson_iter_init_find(&it, reply.get(), "modifiedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
    int64_t n = bson_iter_as_int64(&it);
    // Without the test, a count of -1 would become 18446744073709551615 in the unsigned type.
    modified = n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  return RowEditResult{modified, update_display_text(table, primary_keys, column)};
}

}  // namespace kavrin::mongo
