// The CSV reader on arbitrary bytes: records or an error, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spreadsheet/csv_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0] & 0x7f);
  auto reader = kavrin::sheet::CsvReader::from_bytes(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                                     delimiter);
  if (!reader.ok()) return 0;
  std::vector<std::string> fields;
  while (true) {
    auto more = (*reader)->next(fields);
    if (!more.ok() || !*more) break;
  }
  return 0;
}
