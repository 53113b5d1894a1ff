// Documents as a MongoDB server sends them: any bytes behind a BSON length
// header. JSON text or an error, never a crash; the JSON reads back.
#include <cstddef>
#include <cstdint>

#include "db/mongo/bson_handles.hpp"
#include "db/mongo/bson_to_json.hpp"
#include "models/json_text.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bson_t* doc = bson_new_from_data(data, size);
  if (doc == nullptr) return 0;
  auto json = mongo::document_to_json(doc);
  if (json.ok() && !parse_json(*json).ok()) __builtin_trap();
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) (void)mongo::bson_type_name(bson_iter_type(&it));
  }
  bson_destroy(doc);
  return 0;
}
