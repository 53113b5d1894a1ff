#pragma once
// JSON values from the page as BSON values. Integers become 64-bit integers
// (never 32-bit), other numbers doubles; an object in one of the Extended JSON
// forms of a BSON value ({"$oid": ...}, {"$date": ...}, ...) becomes that
// value, so what a query returned can be sent back and still match.

#include <string_view>

#include <bson/bson.h>

#include "common/result.hpp"
#include "db/mongo/bson_handles.hpp"
#include "models/json_writer.hpp"

namespace kavrin::mongo {

// Fails only for an unsigned integer that does not fit a signed 64-bit one,
// or a key that BSON cannot hold (one with a NUL byte).
Result<BsonValue> json_to_bson(const Json& value);

// Appends `value` to `doc` under `key` by the same rules.
Status append_json(bson_t* doc, std::string_view key, const Json& value);

}  // namespace kavrin::mongo
