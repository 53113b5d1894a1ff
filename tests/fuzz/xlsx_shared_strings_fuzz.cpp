// The XLSX shared strings on arbitrary XML, under small bounds: strings
// within them or a clear error, never a crash or an unbounded string.
#include <string>

#include "sheet_fuzz_limits.hpp"
#include "support/zip_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"s\"><v>63</v></c></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c></row></sheetData>"
      "</worksheet>";
  const auto limits = small_limits();
  std::string strings(reinterpret_cast<const char*>(data), size);
  auto book = kavrin::sheet::open_xlsx_bytes(kavrin::testing::xlsx_bytes(sheet, strings.empty() ? "<sst/>" : strings),
                                             limits);
  if (book.ok()) scan_every_sheet(**book, limits, size + sheet.size());
  return 0;
}
