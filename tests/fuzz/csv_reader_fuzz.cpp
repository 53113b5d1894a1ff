// The CSV reader on arbitrary bytes: records or an error, never a crash; the
// scan that only counts records agrees with reading them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/spreadsheet/csv_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0] & 0x7f);
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reader = kavrin::sheet::CsvReader::from_bytes(bytes, delimiter);
  if (!reader.ok()) return 0;
  std::vector<std::string> fields, first;
  uint64_t records = 0;
  std::string error;
  while (true) {
    auto more = (*reader)->next(fields);
    if (!more.ok()) error = more.error();
    if (!more.ok() || !*more) break;
    if (records++ == 0) first = fields;
  }
  auto scanner = kavrin::sheet::CsvReader::from_bytes(bytes, delimiter);
  std::vector<std::string> scanned_first;
  auto scanned = (*scanner)->scan(scanned_first);
  if (scanned.ok() != error.empty()) std::abort();
  if (scanned.ok() && (*scanned != records || scanned_first != first)) std::abort();
  if (!scanned.ok() && scanned.error() != error) std::abort();
  return 0;
}
