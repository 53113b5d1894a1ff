#pragma once
// Owning handles for libbson and libmongoc objects.

#include <memory>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

namespace kavrin::mongo {

// A BSON document on the stack, initialised empty and destroyed with its scope.
class BsonDocument {
 public:
  BsonDocument() { bson_init(&doc_); }
  ~BsonDocument() { bson_destroy(&doc_); }
  BsonDocument(const BsonDocument&) = delete;
  BsonDocument& operator=(const BsonDocument&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

// One BSON value that owns its storage (strings, binary data, sub-documents).
class BsonValue {
 public:
  BsonValue() { value_.value_type = BSON_TYPE_EOD; }
  explicit BsonValue(const bson_value_t& v) { bson_value_copy(&v, &value_); }
  ~BsonValue() {
    if (value_.value_type != BSON_TYPE_EOD) bson_value_destroy(&value_);
  }
  BsonValue(BsonValue&& other) noexcept : value_(other.value_) { other.value_.value_type = BSON_TYPE_EOD; }
  BsonValue& operator=(BsonValue&& other) noexcept {
    if (this != &other) {
      if (value_.value_type != BSON_TYPE_EOD) bson_value_destroy(&value_);
      value_ = other.value_;
      other.value_.value_type = BSON_TYPE_EOD;
    }
    return *this;
  }
  BsonValue(const BsonValue&) = delete;
  BsonValue& operator=(const BsonValue&) = delete;

  const bson_value_t& get() const { return value_; }
  bson_type_t type() const { return value_.value_type; }

 private:
  bson_value_t value_;
};

struct MongoDeleter {
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
  void operator()(mongoc_database_t* p) const { mongoc_database_destroy(p); }
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
  void operator()(bson_t* p) const { bson_destroy(p); }
  void operator()(char* p) const { bson_free(p); }
  void operator()(char** p) const { bson_strfreev(p); }
};

template <class T>
using MongoPtr = std::unique_ptr<T, MongoDeleter>;

}  // namespace kavrin::mongo
