// MongoDB query texts: the filter a text gives always writes as JSON, and
// that JSON gives the same filter again (Extended JSON forms included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/mongo/bson_handles.hpp"
#include "db/mongo/bson_to_json.hpp"
#include "db/mongo/query_text.hpp"

using namespace kavrin::mongo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  QueryText query = split_query_text(text);
  BsonDocument filter;
  filter_from_text(query.filter, filter.get());
  auto json = document_to_json(filter.get());
  if (!json.ok()) __builtin_trap();
  BsonDocument again;
  filter_from_text(*json, again.get());
  auto json_again = document_to_json(again.get());
  if (!json_again.ok() || *json_again != *json) __builtin_trap();
  return 0;
}
