#pragma once
// Documents from the server as JSON: doubles, strings, arrays, documents,
// booleans, null and integers as plain JSON values; ObjectId, dates and the
// other BSON-only kinds as their relaxed Extended JSON objects. Keys keep the
// document's order.

#include <string>

#include <bson/bson.h>

#include "common/result.hpp"

namespace kavrin::mongo {

// The document as compact JSON text. Fails for a document that is not valid
// BSON or holds text that is not UTF-8.
Result<std::string> document_to_json(const bson_t* doc);

// The type name shown for a column: "Double", "String", "Array", "Document",
// "Boolean", "Null", "Int32", "Int64", "ObjectId", "DateTime", else "BSON".
std::string bson_type_name(bson_type_t type);

}  // namespace kavrin::mongo
