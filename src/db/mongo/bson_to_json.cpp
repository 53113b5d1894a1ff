#include "db/mongo/bson_to_json.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/mongo/bson_handles.hpp"
#include "models/json_text.hpp"

namespace kavrin::mongo {

namespace {

Error bad_utf8(const char* what, const char* key) {
  return make_error(fmt::format("invalid UTF-8 in the {} of field \"{}\"", what, text::lossy_utf8(key)));
}

// The relaxed Extended JSON of one value, as the driver writes it.
Result<Json> extended_json_value(const bson_iter_t* it) {
  BsonDocument wrapper;
  if (!bson_append_iter(wrapper.get(), "v", 1, it)) return make_error("invalid BSON value");
  MongoPtr<char> text(bson_as_relaxed_extended_json(wrapper.get(), nullptr));
  if (!text) return make_error(fmt::format("invalid BSON value in field \"{}\"", text::lossy_utf8(bson_iter_key(it))));
  KAVRIN_TRY(parsed, parse_json(text.get()));
  if (!parsed.is_object() || !parsed.contains("v")) return make_error("invalid BSON value");
  return std::move(parsed["v"]);
}

Status convert_members(bson_iter_t* it, Json& out, bool array, size_t depth);

Result<Json> convert_value(bson_iter_t* it, size_t depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(it);
      if (std::isfinite(d)) return Json(d);
      return extended_json_value(it);
    }
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* s = bson_iter_utf8(it, &length);
      if (!bson_utf8_validate(s, length, true)) return bad_utf8("value", bson_iter_key(it));
      return Json(std::string(s, length));
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bool array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      if (depth >= kMaxJsonDepth) return make_error("document nested too deeply");
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return make_error("invalid BSON document");
      Json out = array ? Json::array() : Json::object();
      KAVRIN_CHECK(convert_members(&child, out, array, depth + 1));
      return out;
    }
    case BSON_TYPE_BOOL: return Json(bson_iter_bool(it));
    case BSON_TYPE_NULL: return Json(nullptr);
    case BSON_TYPE_INT32: return Json(static_cast<int64_t>(bson_iter_int32(it)));
    case BSON_TYPE_INT64: return Json(bson_iter_int64(it));
    default: return extended_json_value(it);
  }
}

Status convert_members(bson_iter_t* it, Json& out, bool array, size_t depth) {
  while (bson_iter_next(it)) {
    const char* key = bson_iter_key(it);
    if (!bson_utf8_validate(key, bson_iter_key_len(it), false)) return bad_utf8("name", key);
    KAVRIN_TRY(value, convert_value(it, depth));
    if (array) {
      out.push_back(std::move(value));
    } else {
      out[key] = std::move(value);
    }
  }
  return {};
}

}  // namespace

Result<Json> document_to_json(const bson_t* doc) {
  // Checks the structure first, so the walk below never meets truncated members.
  bson_error_t error{};
  if (!bson_validate_with_error(doc, BSON_VALIDATE_NONE, &error)) {
    return make_error(error.message);
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return make_error("invalid BSON document");
  Json out = Json::object();
  KAVRIN_CHECK(convert_members(&it, out, false, 1));
  return out;
}

std::string bson_type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "Double";
    case BSON_TYPE_UTF8: return "String";
    case BSON_TYPE_ARRAY: return "Array";
    case BSON_TYPE_DOCUMENT: return "Document";
    case BSON_TYPE_BOOL: return "Boolean";
    case BSON_TYPE_NULL: return "Null";
    case BSON_TYPE_INT32: return "Int32";
    case BSON_TYPE_INT64: return "Int64";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_DATE_TIME: return "DateTime";
    default: return "BSON";
  }
}

}  // namespace kavrin::mongo
