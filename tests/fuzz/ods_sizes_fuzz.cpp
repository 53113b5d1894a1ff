// The ODS reader on arbitrary content.xml, under small bounds: repeated
// rows and cells cost at most the repeats' bound, texts stay within theirs.
#include <string>

#include "sheet_fuzz_limits.hpp"
#include "support/zip_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto limits = small_limits();
  auto book = kavrin::sheet::open_ods_bytes(
      kavrin::testing::ods_bytes(std::string(reinterpret_cast<const char*>(data), size)), limits);
  if (book.ok()) scan_every_sheet(**book, limits, size);
  return 0;
}
