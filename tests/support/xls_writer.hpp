#pragma once
// XLS workbooks built in memory: BIFF8 records in an OLE2 compound file, for
// the cells and the damage a test or a fuzz target needs, which no office
// program writes on request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::testing {

std::string le16(uint16_t value);
std::string le32(uint32_t value);
std::string le_double(double value);

// One record: its type, its length and `body`.
std::string biff_record(uint16_t type, std::string_view body);

// The row, column and cell format that open a cell record's body.
std::string biff_cell(uint16_t row, uint16_t column, uint16_t xf);

// The cell formats of xls_workbook_stream's globals, by what they show.
inline constexpr uint16_t kXfGeneral = 0;
inline constexpr uint16_t kXfDate = 1;       // built-in format 14
inline constexpr uint16_t kXfDateTime = 2;   // built-in format 22
inline constexpr uint16_t kXfTimeMs = 3;     // "hh:mm:ss.000"

struct XlsSheet {
  std::string name;
  std::string records;  // what stands between the sheet's DIMENSION and its EOF
  uint16_t rows = 1, columns = 1;  // its DIMENSION
};

// A BIFF8 workbook stream: globals with the cell formats above, then the sheets.
std::string xls_workbook_stream(const std::vector<XlsSheet>& sheets, bool is_1904 = false);

// A compound file with `stream` under `name`, in the mini stream when shorter
// than 4096 bytes. Its sectors, in order: the FAT; the directory; for a small
// stream the mini FAT and then the mini stream, else the stream.
std::string compound_file_bytes(const std::string& stream, std::string_view name = "Workbook");

}  // namespace kavrin::testing
