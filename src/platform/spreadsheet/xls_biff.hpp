#pragma once
// The BIFF8 records of an XLS workbook that freexl leaves out or reads
// short: formula results (a text result in the STRING record after its
// formula), boolean and error cells, and the exact number of a
// date-formatted cell (freexl keeps whole seconds). Every length the
// records give is checked against the record and the stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/spreadsheet/cell.hpp"

namespace kavrin::sheet {

struct XlsGlobals {
  struct Sheet {
    std::string name;
    uint32_t offset = 0;  // of its BOF record in the workbook stream
  };
  bool is_1904 = false;
  // What each cell format (XF record, by index) shows, when a date or time.
  std::vector<std::optional<DateShape>> xf_shapes;
  std::vector<Sheet> sheets;
};

// One cell read from the records, kept small: a sheet may hold millions.
struct XlsCell {
  enum class Kind : uint8_t { kNumber, kDate, kText, kBool, kError };
  uint16_t row = 0;
  uint16_t column = 0;
  Kind kind = Kind::kNumber;
  uint8_t code = 0;   // the date shape, the boolean or the error code
  uint32_t text = 0;  // index into XlsSheetCells::texts
  double number = 0;
};

struct XlsSheetCells {
  std::vector<XlsCell> cells;  // ascending by row, then column; one per place
  std::vector<std::string> texts;
  bool is_1904 = false;
  Cell cell(const XlsCell& c) const;
};

// The workbook globals of a BIFF8 workbook stream.
Result<XlsGlobals> read_xls_globals(std::string_view stream);

// The formula, boolean, error and date cells of the worksheet whose
// substream begins at `offset`. Other sheet kinds (charts, macros) have none.
Result<XlsSheetCells> read_xls_sheet_cells(std::string_view stream, const XlsGlobals& globals, uint32_t offset);

// The text of a BIFF error code ("#DIV/0!" for 0x07).
std::string xls_error_text(uint8_t code);

}  // namespace kavrin::sheet
