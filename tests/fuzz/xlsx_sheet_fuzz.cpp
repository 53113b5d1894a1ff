// An XLSX sheet on arbitrary XML, under small bounds: cells within them, in
// order, or a clear error, never a crash, a hang or an unbounded cell.
#include <string>

#include "sheet_fuzz_limits.hpp"
#include "support/zip_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string strings =
      "<sst><si><t>one</t></si><si><r><t>rich </t></r><r><t>text</t></r></si>"
      "<si><t>a shared string that is exactly sixty-four bytes long, padded</t></si></sst>";
  const auto limits = small_limits();
  auto book = kavrin::sheet::open_xlsx_bytes(
      kavrin::testing::xlsx_bytes(std::string(reinterpret_cast<const char*>(data), size), strings), limits);
  if (book.ok()) scan_every_sheet(**book, limits, size);
  return 0;
}
