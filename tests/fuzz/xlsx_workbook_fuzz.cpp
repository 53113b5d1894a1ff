// The XLSX workbook part on arbitrary XML, under small bounds: its sheets'
// count and names within them, its nesting bounded, or a clear error.
#include <string>

#include "sheet_fuzz_limits.hpp"
#include "support/zip_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"XFD1\"><v>2</v></c></row>"
      "<row r=\"1048576\"><c r=\"C1048576\"><v>3</v></c></row></sheetData></worksheet>";
  const auto limits = small_limits();
  std::string workbook(reinterpret_cast<const char*>(data), size);
  auto book = kavrin::sheet::open_xlsx_bytes(
      kavrin::testing::xlsx_bytes({.sheet = sheet, .workbook = workbook.empty() ? "<workbook/>" : workbook}), limits);
  if (book.ok()) scan_every_sheet(**book, limits, size + sheet.size());
  return 0;
}
