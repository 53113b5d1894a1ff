#include "db/mongo/bson_to_json.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/mongo/bson_handles.hpp"
#include "models/json_text.hpp"
#include "models/json_writer.hpp"

namespace kavrin::mongo {

namespace {

// The last millisecond of year 9999: later dates, and those before 1970, are
// written as a number of milliseconds, as the driver does.
constexpr int64_t kLastIsoDateMs = 253402300799999;

Error bad_utf8(const char* what, const char* key) {
  return make_error(fmt::format("invalid UTF-8 in the {} of field \"{}\"", what, text::lossy_utf8(key)));
}

// The relaxed Extended JSON of one value, written by the driver.
Status write_extended_json(JsonWriter& w, const bson_iter_t* it) {
  BsonDocument wrapper;
  if (!bson_append_iter(wrapper.get(), "v", 1, it)) return make_error("invalid BSON value");
  MongoPtr<char> text(bson_as_relaxed_extended_json(wrapper.get(), nullptr));
  if (!text) return make_error(fmt::format("invalid BSON value in field \"{}\"", text::lossy_utf8(bson_iter_key(it))));
  // Re-read so the writer, not the driver, decides the spacing.
  KAVRIN_TRY(parsed, parse_json(text.get()));
  if (!parsed.is_object() || !parsed.contains("v")) return make_error("invalid BSON value");
  w.value(parsed["v"]);
  return {};
}

void write_object_id(JsonWriter& w, const bson_oid_t* oid) {
  char hex[25];
  bson_oid_to_string(oid, hex);
  w.begin_object();
  w.key("$oid");
  w.string(hex);
  w.end_object();
}

void write_date(JsonWriter& w, int64_t ms) {
  w.begin_object();
  w.key("$date");
  if (ms < 0 || ms > kLastIsoDateMs) {
    w.begin_object();
    w.key("$numberLong");
    w.string(std::to_string(ms));
    w.end_object();
  } else {
    time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[40];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string iso(buffer, n);
    if (ms % 1000 != 0) iso += fmt::format(".{:03}", ms % 1000);
    iso += 'Z';
    w.string(iso);
  }
  w.end_object();
}

Status write_members(JsonWriter& w, bson_iter_t* it, bool array, size_t depth);

Status write_value(JsonWriter& w, bson_iter_t* it, size_t depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(it);
      if (!std::isfinite(d)) return write_extended_json(w, it);
      w.floating(d);
      return {};
    }
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* s = bson_iter_utf8(it, &length);
      if (!bson_utf8_validate(s, length, true)) return bad_utf8("value", bson_iter_key(it));
      w.string(std::string_view(s, length));
      return {};
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bool array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      if (depth >= kMaxJsonDepth) return make_error("document nested too deeply");
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return make_error("invalid BSON document");
      return write_members(w, &child, array, depth + 1);
    }
    case BSON_TYPE_BOOL: w.boolean(bson_iter_bool(it)); return {};
    case BSON_TYPE_NULL: w.null(); return {};
    case BSON_TYPE_INT32: w.integer(bson_iter_int32(it)); return {};
    case BSON_TYPE_INT64: w.integer(bson_iter_int64(it)); return {};
    case BSON_TYPE_OID: write_object_id(w, bson_iter_oid(it)); return {};
    case BSON_TYPE_DATE_TIME: write_date(w, bson_iter_date_time(it)); return {};
    default: return write_extended_json(w, it);
  }
}

Status write_members(JsonWriter& w, bson_iter_t* it, bool array, size_t depth) {
  array ? w.begin_array() : w.begin_object();
  while (bson_iter_next(it)) {
    const char* key = bson_iter_key(it);
    if (!array) {
      if (!bson_utf8_validate(key, bson_iter_key_len(it), false)) return bad_utf8("name", key);
      w.key(key);
    }
    KAVRIN_CHECK(write_value(w, it, depth));
  }
  array ? w.end_array() : w.end_object();
  return {};
}

}  // namespace

Result<std::string> document_to_json(const bson_t* doc) {
  // Checks the structure first, so the walk below never meets truncated members.
  bson_error_t error{};
  if (!bson_validate_with_error(doc, BSON_VALIDATE_NONE, &error)) return make_error(error.message);
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return make_error("invalid BSON document");
  JsonWriter w;
  KAVRIN_CHECK(write_members(w, &it, false, 1));
  return std::move(w).str();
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
