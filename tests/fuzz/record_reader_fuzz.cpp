// Feeds arbitrary bytes to the JSON text reader of every record family; any
// crash, sanitizer report or escaping exception is a failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/design_records.hpp"
#include "models/records.hpp"
#include "models/workspace_records.hpp"

using namespace kavrin;

namespace {
template <class T>
void read_and_rewrite(std::string_view text) {
  auto r = from_json_text<T>(text);
  if (r.ok()) {
    // What was read must write, and read back.
    auto again = from_json_text<T>(to_json_pretty(*r));
    if (!again.ok()) __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_and_rewrite<std::vector<ConnectionConfig>>(text);
  read_and_rewrite<AppSettings>(text);
  read_and_rewrite<std::vector<DbObject>>(text);
  read_and_rewrite<QueryResult>(text);
  read_and_rewrite<std::vector<QueryHistoryEntry>>(text);
  read_and_rewrite<SessionState>(text);
  auto dom = parse_json(text);
  if (dom.ok()) {
    (void)from_json_value<TableDefinition>(*dom);
    (void)from_json_value<ImportConfig>(*dom);
    (void)from_json_value<MultiSheetImportConfig>(*dom);
    (void)from_json_value<ExportConfig>(*dom);
  }
  return 0;
}
