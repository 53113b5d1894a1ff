/*
 * Checks the conversion between JSON and BSON in both directions, with libbson's own Extended JSON
 * writers as the independent witness. JSON text goes through parse, is converted to BSON, and is
 * printed in canonical form so that the exact BSON kind shows. In the other direction a document
 * is written as JSON text, parsed, compared with the driver's relaxed text, and converted back
 * value by value. The tests share no state; each builds its own documents and frees the strings
 * libbson allocates. The last test pins the display names of BSON types.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "db/mongo/bson_to_json.hpp"
#include "db/mongo/json_to_bson.hpp"
#include "models/json_text.hpp"

namespace kavrin::mongo {
namespace {

// A parse failure is recorded without stopping the test, and a default Json is returned, so the
// caller's own comparison still runs. The offending text is in the failure message.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : Json();
}

// The canonical Extended JSON of a converted value, to see its exact BSON kind.
std::string canonical(const Json& value) {
  // libbson prints whole documents, not bare values, so the value is wrapped under the key "v".
  // That is why each expected text in the table below starts with "v".
  BsonDocument doc;
  auto status = append_json(doc.get(), "v", value);
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
  char* text = bson_as_canonical_extended_json(doc.get(), nullptr);
  // Copied before bson_free, because the buffer belongs to libbson's allocator and the returned
  // string must outlive it.
  std::string out = text;
  bson_free(text);
  return out;
}

TEST(JsonToBson, ConvertsEachJsonKind) {
  struct Case {
    const char* json;
    const char* bson;
  };
  // The number's spelling picks its kind: 5 becomes a 64-bit integer, while 5.0 and 1e3 become
  // doubles, the latter printed as 1000.0. The two longest integers are the ends of the signed
  // 64-bit range and must still convert exactly.
  const Case cases[] = {
      {"null", R"({ "v" : null })"},
      {"true", R"({ "v" : true })"},
      {"5", R"({ "v" : { "$numberLong" : "5" } })"},
      {"-7", R"({ "v" : { "$numberLong" : "-7" } })"},
      {"9223372036854775807", R"({ "v" : { "$numberLong" : "9223372036854775807" } })"},
      {"-9223372036854775808", R"({ "v" : { "$numberLong" : "-9223372036854775808" } })"},
      {"5.0", R"({ "v" : { "$numberDouble" : "5.0" } })"},
      {"1e3", R"({ "v" : { "$numberDouble" : "1000.0" } })"},
      {"-0.5", R"({ "v" : { "$numberDouble" : "-0.5" } })"},
      {R"("text")", R"({ "v" : "text" })"},
      {R"([1, "a", [2]])",
       R"({ "v" : [ { "$numberLong" : "1" }, "a", [ { "$numberLong" : "2" } ] ] })"},
      {R"({"b": 1, "a": {"c": null}})", R"({ "v" : { "b" : { "$numberLong" : "1" }, "a" : { "c" : null } } })"},
      // Extended JSON single-key forms become the BSON value.
      {R"({"$oid": "65f0c0ffee0000000000abcd"})", R"({ "v" : { "$oid" : "65f0c0ffee0000000000abcd" } })"},
      {R"({"$date": "2024-01-02T03:04:05Z"})", R"({ "v" : { "$date" : { "$numberLong" : "1704164645000" } } })"},
      {R"({"$numberInt": "3"})", R"({ "v" : { "$numberInt" : "3" } })"},
      {R"({"$numberDecimal": "1.5"})", R"({ "v" : { "$numberDecimal" : "1.5" } })"},
      // Query operators and malformed forms stay documents.
      {R"({"$gt": 5})", R"({ "v" : { "$gt" : { "$numberLong" : "5" } } })"},
      {R"({"$oid": "not hex"})", R"({ "v" : { "$oid" : "not hex" } })"},
  };
  // Compared as text, so key order counts too: the object written with "b" before "a" must keep
  // that order.
  for (const auto& c : cases) EXPECT_EQ(canonical(parse(c.json)), c.bson) << c.json;
}

TEST(JsonToBson, UnsignedAboveSignedRangeFailsWithTheFixedText) {
  // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one. The nested case
  // below uses 2^63, the first value past the signed range.
  auto converted = json_to_bson(parse("18446744073709551615"));
  ASSERT_FALSE(converted.ok());
  // The whole message is compared, including the line break and the run of spaces after it.
  EXPECT_EQ(converted.error(),
            "BSON does not support unsigned integers.\n"
            "                 An attempt to serialize the value: 18446744073709551615 in a signed type failed due "
            "to the value's size.");
  // Nested values fail the same way.
  EXPECT_FALSE(json_to_bson(parse(R"({"a": [9223372036854775808]})")).ok());
  // Beyond u64 the reader holds a double, which converts.
  auto big = json_to_bson(parse("18446744073709551616"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->type(), BSON_TYPE_DOUBLE);
}

TEST(JsonToBson, ValueTypes) {
  EXPECT_EQ(json_to_bson(parse("5"))->type(), BSON_TYPE_INT64);
  EXPECT_EQ(json_to_bson(parse("5.0"))->type(), BSON_TYPE_DOUBLE);
  EXPECT_EQ(json_to_bson(parse(R"({"$oid": "65f0c0ffee0000000000abcd"})"))->type(), BSON_TYPE_OID);
  EXPECT_EQ(json_to_bson(parse(R"({"name": "x"})"))->type(), BSON_TYPE_DOCUMENT);
}

TEST(JsonToBson, KeyWithNulIsRefused) {
  Json object = Json::object();
  // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the key
  // would end at "a". BSON stores keys as NUL-terminated strings, so such a key cannot be
  // represented.
  object[std::string("a\0b", 3)] = 1;
  EXPECT_FALSE(json_to_bson(object).ok());
}

// Every kind a query can return comes back as JSON that converts into the
// same BSON value, so it still matches when sent back as a key.
TEST(BsonToJson, RoundTripsEveryKind) {
  // The raw string needs its json delimiter because the "code" value contains a closing
  // parenthesis followed by a quote, which would end a plain raw string there.
  const char* seed = R"json({
    "_id": {"$oid": "65f0c0ffee0000000000abcd"},
    "d": {"$numberDouble": "1.5"},
    "whole": {"$numberDouble": "2.0"},
    "inf": {"$numberDouble": "Infinity"},
    "s": "h\u00e9llo",
    "arr": [1, "x"],
    "doc": {"k": {"$numberLong": "9"}},
    "b": false,
    "n": null,
    "i32": {"$numberInt": "7"},
    "i64": {"$numberLong": "8"},
    "when": {"$date": {"$numberLong": "1704164645123"}},
    "early": {"$date": {"$numberLong": "-1"}},
    "re": {"$regularExpression": {"pattern": "^a", "options": "i"}},
    "code": {"$code": "f()"},
    "ts": {"$timestamp": {"t": 5, "i": 6}},
    "bin": {"$binary": {"base64": "AQID", "subType": "00"}},
    "uuid": {"$binary": {"base64": "AAECAwQFBgcICQoLDA0ODw==", "subType": "04"}},
    "sym": {"$symbol": "s"},
    "dec": {"$numberDecimal": "12.50"},
    "undef": {"$undefined": true},
    "min": {"$minKey": 1},
    "max": {"$maxKey": 1}
  })json";
  bson_error_t error;
  // A length of -1 makes libbson measure the NUL-terminated text. The document returned is owned
  // here and destroyed at the end of the test.
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(seed), -1, &error);
  ASSERT_TRUE(doc) << error.message;
  auto text = document_to_json(doc);
  ASSERT_TRUE(text.ok()) << text.error();
  auto json = parse_json(*text);
  ASSERT_TRUE(json.ok()) << *text;
  // The same values as the driver's own relaxed Extended JSON writer gives.
  char* driver_text = bson_as_relaxed_extended_json(doc, nullptr);
  // Both sides are parsed first, so differences in spacing between the two writers do not matter.
  EXPECT_EQ(*json, parse(driver_text)) << *text << "\n" << driver_text;
  bson_free(driver_text);
  EXPECT_EQ((*json)["_id"], parse(R"({"$oid": "65f0c0ffee0000000000abcd"})"));
  EXPECT_EQ((*json)["d"], Json(1.5));
  // Both integer widths come out as plain JSON numbers, so the width is lost here and cannot be
  // restored on the way back.
  EXPECT_EQ((*json)["i32"], Json(7));
  EXPECT_EQ((*json)["i64"], Json(8));
  EXPECT_EQ((*json)["when"], parse(R"({"$date": "2024-01-02T03:04:05.123Z"})"));
  // Keys in the document's order.
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "_id");
  // The last key is the telling one: sorted keys would also begin with "_id", but would end with
  // "whole".
  EXPECT_EQ(keys.back(), "max");

  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, doc));
  // A freshly initialised iterator stands before the first element, so bson_iter_next must run
  // before the key or value is read.
  while (bson_iter_next(&it)) {
    const std::string key = bson_iter_key(&it);
    auto back = json_to_bson((*json)[key]);
    ASSERT_TRUE(back.ok()) << key;
    const bson_value_t* original = bson_iter_value(&it);
    // Integers come back as 64-bit; the server compares numbers by value.
    if (original->value_type == BSON_TYPE_INT32) {
      EXPECT_EQ(back->type(), BSON_TYPE_INT64) << key;
      continue;
    }
    BsonDocument a, b;
    // Both values are wrapped under the same key, so any difference in the text comes from the
    // value or its kind.
    bson_append_value(a.get(), "v", 1, original);
    bson_append_value(b.get(), "v", 1, &back->get());
    char* ta = bson_as_canonical_extended_json(a.get(), nullptr);
    char* tb = bson_as_canonical_extended_json(b.get(), nullptr);
    // The 1 inside "arr" is read from the seed as int32 and returns as int64. Canonical text would
    // show $numberInt against $numberLong, while relaxed text shows 1 for both.
    if (key == "arr" || key == "doc") {
      // Inner int32 values come back as int64: compare shapes by relaxed text.
      bson_free(ta);
      bson_free(tb);
      ta = bson_as_relaxed_extended_json(a.get(), nullptr);
      tb = bson_as_relaxed_extended_json(b.get(), nullptr);
    }
    EXPECT_STREQ(ta, tb) << key;
    bson_free(ta);
    bson_free(tb);
  }
  bson_destroy(doc);
}

TEST(BsonToJson, DatesAsTheDriverWritesThem) {
  // The first and last values are the first millisecond of year 1 and the last of year 9999. Those
  // between cover both sides of the epoch, whole seconds, and a fraction ending in zero (.120).
  for (int64_t ms : {int64_t{-62135596800000}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{1704164645000},
                     int64_t{1704164645120}, int64_t{253402300799999}}) {
    BsonDocument doc;
    bson_append_date_time(doc.get(), "t", 1, ms);
    auto text = document_to_json(doc.get());
    ASSERT_TRUE(text.ok());
    char* driver_text = bson_as_relaxed_extended_json(doc.get(), nullptr);
    EXPECT_EQ(parse(*text), parse(driver_text)) << ms;
    bson_free(driver_text);
  }
}

// The driver writes years past 9999 as ISO text that its own reader refuses;
// they are written as milliseconds instead, so they can be sent back.
TEST(BsonToJson, DatesPastYear9999ReadBack) {
  // One millisecond past the largest value in the test above, so it is the first instant of year
  // 10000.
  const int64_t ms = 253402300800000;
  BsonDocument doc;
  bson_append_date_time(doc.get(), "t", 1, ms);
  auto text = document_to_json(doc.get());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"t":{"$date":{"$numberLong":"253402300800000"}}})");
  auto back = json_to_bson(parse(*text)["t"]);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->type(), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(back->get().value.v_datetime, ms);
}

TEST(BsonToJson, InvalidUtf8FailsTheConversion) {
  BsonDocument doc;
  const char bad[] = "a\xff";
  // The byte 0xff cannot occur in UTF-8. The length 2 covers both bytes without the terminator,
  // and the append stores them unchecked, so the failure has to come from document_to_json.
  bson_append_utf8(doc.get(), "name", 4, bad, 2);
  auto json = document_to_json(doc.get());
  ASSERT_FALSE(json.ok());
  EXPECT_FALSE(json.error().empty());
}

TEST(BsonTypeName, NamesEachKind) {
  EXPECT_EQ(bson_type_name(BSON_TYPE_DOUBLE), "Double");
  EXPECT_EQ(bson_type_name(BSON_TYPE_UTF8), "String");
  EXPECT_EQ(bson_type_name(BSON_TYPE_ARRAY), "Array");
  EXPECT_EQ(bson_type_name(BSON_TYPE_DOCUMENT), "Document");
  EXPECT_EQ(bson_type_name(BSON_TYPE_BOOL), "Boolean");
  EXPECT_EQ(bson_type_name(BSON_TYPE_NULL), "Null");
  EXPECT_EQ(bson_type_name(BSON_TYPE_INT32), "Int32");
  EXPECT_EQ(bson_type_name(BSON_TYPE_INT64), "Int64");
  EXPECT_EQ(bson_type_name(BSON_TYPE_OID), "ObjectId");
  EXPECT_EQ(bson_type_name(BSON_TYPE_DATE_TIME), "DateTime");
  // These kinds share one generic name, so the name alone does not tell them apart.
  for (auto t : {BSON_TYPE_REGEX, BSON_TYPE_CODE, BSON_TYPE_CODEWSCOPE, BSON_TYPE_TIMESTAMP, BSON_TYPE_BINARY,
                 BSON_TYPE_SYMBOL, BSON_TYPE_DECIMAL128, BSON_TYPE_UNDEFINED, BSON_TYPE_MINKEY, BSON_TYPE_MAXKEY,
                 BSON_TYPE_DBPOINTER}) {
    EXPECT_EQ(bson_type_name(t), "BSON");
  }
}

}  // namespace
}  // namespace kavrin::mongo
