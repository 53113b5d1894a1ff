/*
 * Converts JSON to BSON by recursion: append_value switches on the JSON type, writes scalars
 * directly and opens a child for an array or object, whose helper calls append_value again on the
 * members. An object whose first key is an Extended JSON key is offered to the driver's reader
 * first and becomes a plain document if that gives no special value. json_to_bson takes the same
 * path with a one-member wrapper and reads the value back out. The first failure ends the walk and
 * can leave the target partly filled, so a caller must discard or reset it.
 */
#include "db/mongo/json_to_bson.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace kavrin::mongo {

namespace {

// The keys that open an Extended JSON value rather than a document.
constexpr std::array<std::string_view, 19> kExtendedJsonKeys = {
    "$oid",       "$date",     "$numberLong",        "$numberInt", "$numberDouble", "$numberDecimal", "$binary",
    "$uuid",      "$regularExpression", "$regex", "$timestamp", "$minKey",      "$maxKey",        "$symbol",
    "$code",      "$undefined", "$dbPointer",        "$type",      "$scope"};

// Looks at the first key in iteration order only, which spares ordinary objects a dump and a
// second parse. An update operator such as {"$set": ...} is not in the list and stays a plain
// document.
bool may_be_extended_json(const Json& object) {
  if (object.empty()) return false;
  const std::string& first = object.begin().key();
  for (auto key : kExtendedJsonKeys) {
    if (first == key) return true;
  }
  return false;
}

// BSON stores a key as a NUL-terminated string, so a NUL inside it would end the key early.
bool key_fits(std::string_view key) { return key.find('\0') == std::string_view::npos; }

// Quotes the key up to its NUL: "ab\0c" is reported as "ab".
Error key_error(std::string_view key) {
  return make_error(fmt::format("The key \"{}\" holds a NUL character, which BSON keys cannot hold",
                                std::string(key.substr(0, key.find('\0')))));
}

Error size_error() { return make_error("The document is too large for BSON"); }

// Reads an Extended JSON object with the driver's reader, wrapped as the single
// member of a document. Yields false when it is not a valid form, so the
// caller stores it as a plain document.
bool append_extended_json(bson_t* doc, std::string_view key, const Json& object) {
  // The reader takes whole documents, so {"$oid": ...} is parsed as {"v":{"$oid": ...}}. The
  // replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string text = "{\"v\":" + object.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
  bson_t wrapper;
  bson_error_t error{};
  if (!bson_init_from_json(&wrapper, text.data(), static_cast<ssize_t>(text.size()), &error)) return false;
  bson_iter_t it;
  // A member that is still a document was not read as a special value. It is refused so that
  // append_members converts it, because the reader would store small integers as 32-bit ones.
  bool ok = bson_iter_init_find(&it, &wrapper, "v") && BSON_ITER_HOLDS_DOCUMENT(&it) == false &&
            bson_append_iter(doc, key.data(), static_cast<int>(key.size()), &it);
  bson_destroy(&wrapper);
  return ok;
}

Status append_value(bson_t* doc, std::string_view key, const Json& value);

Status append_members(bson_t* child, const Json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) KAVRIN_CHECK(append_value(child, it.key(), it.value()));
  return {};
}

// A BSON array is a document keyed "0", "1", "2" and so on. index_key may point into buffer, so
// both must live until the append is done; 16 bytes hold the longest index, 4294967295, with its
// NUL.
Status append_items(bson_t* child, const Json& array) {
  uint32_t index = 0;
  for (const auto& item : array) {
    const char* index_key = nullptr;
    char buffer[16];
    size_t length = bson_uint32_to_string(index++, &index_key, buffer, sizeof buffer);
    KAVRIN_CHECK(append_value(child, std::string_view(index_key, length), item));
  }
  return {};
}

// A key view need not end in a NUL, so its length goes with it into each append.
Status append_value(bson_t* doc, std::string_view key, const Json& value) {
  if (!key_fits(key)) return key_error(key);
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  bool ok = true;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      ok = bson_append_null(doc, k, klen);
      break;
    case Json::value_t::boolean:
      ok = bson_append_bool(doc, k, klen, value.get<bool>());
      break;
    case Json::value_t::number_integer:
      ok = bson_append_int64(doc, k, klen, value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      auto u = value.get<uint64_t>();
      // The JSON library types parsed non-negative integers as unsigned, so ordinary positive
      // numbers pass here too. 9223372036854775807 is stored; 9223372036854775808 is refused
      // rather than wrapped to a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return make_error(fmt::format(
            "BSON does not support unsigned integers.\n                 An attempt to serialize the value: {} "
            "in a signed type failed due to the value's size.",
            u));
      }
      ok = bson_append_int64(doc, k, klen, static_cast<int64_t>(u));
      break;
    }
    case Json::value_t::number_float:
      ok = bson_append_double(doc, k, klen, value.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      ok = bson_append_utf8(doc, k, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Json::value_t::binary:
      ok = bson_append_binary(doc, k, klen, BSON_SUBTYPE_BINARY, value.get_binary().data(),
                              static_cast<uint32_t>(value.get_binary().size()));
      break;
    case Json::value_t::array: {
      bson_t child;
      if (!bson_append_array_begin(doc, k, klen, &child)) return size_error();
      Status items = append_items(&child, value);
      // The child is closed even when an item failed, since the parent cannot be used while it is
      // open; only then is the item's error returned.
      ok = bson_append_array_end(doc, &child);
      KAVRIN_CHECK(std::move(items));
      break;
    }
    case Json::value_t::object: {
      if (may_be_extended_json(value) && append_extended_json(doc, key, value)) return {};
      bson_t child;
      if (!bson_append_document_begin(doc, k, klen, &child)) return size_error();
      Status members = append_members(&child, value);
      ok = bson_append_document_end(doc, &child);
      KAVRIN_CHECK(std::move(members));
      break;
    }
  }
  // The appends report failure by a bool alone. Keys with a NUL were turned away at the top, so a
  // failure here is put down to size.
  if (!ok) return size_error();
  return {};
}

}  // namespace

Status append_json(bson_t* doc, std::string_view key, const Json& value) { return append_value(doc, key, value); }

Result<BsonValue> json_to_bson(const Json& value) {
  BsonDocument wrapper;
  KAVRIN_CHECK(append_json(wrapper.get(), "v", value));
  bson_iter_t it;
  // The iterator points into the wrapper's buffer, so the result is built while the wrapper is
  // alive.
  if (!bson_iter_init_find(&it, wrapper.get(), "v")) return make_error("The value could not be converted to BSON");
  return BsonValue(*bson_iter_value(&it));
}

}  // namespace kavrin::mongo
