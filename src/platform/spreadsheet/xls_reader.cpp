// XLS (BIFF) workbooks through libfreexl, in the reader child's process
// (xls_child.cpp). freexl hands dates back as texts; they are turned back
// into the serial day numbers the file stores, which the cell text shows as
// XLSX dates are shown. What freexl does not give (formula results, boolean
// and error cells, the milliseconds of dates) is read from the BIFF8
// records themselves (xls_biff.cpp) and takes the place of freexl's cell.

#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <freexl.h>

#include "common/text.hpp"
#include "platform/spreadsheet/workbook.hpp"
#include "platform/spreadsheet/xls_biff.hpp"
#include "platform/spreadsheet/xls_compound_file.hpp"

namespace kavrin::sheet {
namespace {

std::string freexl_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "the file does not exist or cannot be read";
    case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return "not an XLS file";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "the file is damaged";
    case FREEXL_BIFF_INVALID_BOF:
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "the workbook inside the file is damaged";
    default: return fmt::format("XLS reader error {}", code);
  }
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. For 1970-01-01 the year
  // becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 =
  // 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // `m` is unsigned, so adding -3 wraps around to the wanted month index: March gives 0, December
  // 9.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Turns a date, date and time, or time text into a serial: whole days plus the time as a fraction
// of a day. Nothing is returned for a text of another form, which the caller then keeps as text.
std::optional<double> date_serial(std::string_view text, bool is_1904) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  double day = 0;
  std::string t(text);
  // Three matches are enough: a date without a time leaves the hour, minute and second at 0. A
  // plain time such as "12:30:00" matches just one number here and goes on to the second pattern.
  if (std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) >= 3) {
    const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    if (is_1904) {
      day = static_cast<double>(days - days_from_civil(1904, 1, 1));
    } else {
      // The 1900 system counts a 29 February 1900 that never was.
      const int64_t base = days < days_from_civil(1900, 3, 1) ? days_from_civil(1899, 12, 31)
                                                                : days_from_civil(1899, 12, 30);
      day = static_cast<double>(days - base);
    }
  } else if (std::sscanf(t.c_str(), "%d:%d:%d", &h, &mi, &s) == 3) {
    day = 0;
  } else {
    return std::nullopt;
  }
  // Noon adds 0.5, so "1900-03-01 12:00:00" becomes 61.5 in the 1900 system.
  return day + (h * 3600.0 + mi * 60.0 + s) / 86400.0;
}

// Holds the freexl handle for its whole life and joins two sources when a sheet is scanned:
// freexl's cells and, for BIFF8 files, those read from the records. `open()` must succeed before a
// scan.
class XlsWorkbook : public Workbook {
 public:
  ~XlsWorkbook() override {
    if (handle_) freexl_close(handle_);
  }

  Status open(const std::string& path) {
    path_ = path;
    int rc = freexl_open(path.c_str(), &handle_);
    if (rc != FREEXL_OK) {
      // Cleared so that the destructor does not close a handle that failed to open. When a later
      // step fails, the handle stays set and the destructor closes it.
      handle_ = nullptr;
      return make_error(fmt::format("Cannot open workbook: {}", freexl_text(rc)));
    }
    unsigned int info = 0;
    if (freexl_get_info(handle_, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
      return make_error("Cannot open workbook: it is protected by a password");
    }
    if (freexl_get_info(handle_, FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK) is_1904_ = info == FREEXL_BIFF_DATEMODE_1904;
    // If the version is older or cannot be queried, the flag stays false and scans use freexl's
    // cells alone.
    biff8_ = freexl_get_info(handle_, FREEXL_BIFF_VERSION, &info) == FREEXL_OK && info == FREEXL_BIFF_VER_8;
    unsigned int count = 0;
    if (int rc2 = freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count); rc2 != FREEXL_OK) {
      return make_error(fmt::format("Cannot open workbook: {}", freexl_text(rc2)));
    }
    SheetNameList names;
    for (unsigned short i = 0; i < count; ++i) {
      const char* name = nullptr;
      if (int rc3 = freexl_get_worksheet_name(handle_, i, &name); rc3 != FREEXL_OK || !name) {
        return make_error(fmt::format("Cannot open workbook: {}", freexl_text(rc3)));
      }
      if (!text::is_valid_utf8(name)) return make_error("Cannot open workbook: a sheet name is not valid UTF-8");
      if (auto refused = names.add(name, ReadLimits{})) return make_error(std::move(*refused));
    }
    // Set after all names have passed, so a failed open leaves the list empty.
    names_ = std::move(names.names);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  // A sink that returns false ends the scan early, and that counts as success. Cells go out row by
  // row, left to right.
  Status scan_sheet(std::string_view name, CellSink& sink) override {
    KAVRIN_TRY(index, sheet_index(names_, name));
    // The selection is state inside the handle: the dimensions and cell values read below belong
    // to the sheet chosen here.
    if (int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index)); rc != FREEXL_OK) {
      return make_error(fmt::format("Cannot read the sheet: {}", freexl_text(rc)));
    }
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (int rc = freexl_worksheet_dimensions(handle_, &rows, &columns); rc != FREEXL_OK) {
      return make_error(fmt::format("Cannot read the sheet: {}", freexl_text(rc)));
    }
    XlsSheetCells own;
    if (biff8_) {
      auto read = own_cells(index);
      if (!read.ok()) return make_error(fmt::format("Cannot read the sheet: {}", read.error()));
      own = std::move(*read);
    }
    // The cells read from the records and freexl's, merged in order; a cell
    // of the records takes the place of freexl's at the same place.
    size_t next_own = 0;
    // Sends the record cells that lie before (r, c) and returns false if the sink stops. It relies
    // on `own.cells` being sorted by row and column. With 3 freexl columns, a record cell at (0,
    // 5) goes out when the loop reaches (1, 0), which keeps the order intact.
    auto own_before = [&](uint32_t r, uint32_t c) {
      for (; next_own < own.cells.size(); ++next_own) {
        const XlsCell& cell = own.cells[next_own];
        if (std::pair<uint32_t, uint32_t>(cell.row, cell.column) >= std::pair(r, c)) break;
        if (!sink.cell(cell.row, cell.column, own.cell(cell))) return false;
      }
      return true;
    };
    for (unsigned int r = 0; r < rows && r < kMaxRows; ++r) {
      for (unsigned short c = 0; c < columns; ++c) {
        if (!own_before(r, c)) return {};
        if (next_own < own.cells.size() && own.cells[next_own].row == r && own.cells[next_own].column == c) {
          if (!sink.cell(r, c, own.cell(own.cells[next_own++]))) return {};
          continue;
        }
        FreeXL_CellValue value;
        if (int rc = freexl_get_cell_value(handle_, r, c, &value); rc != FREEXL_OK) {
          return make_error(fmt::format("Cannot read the sheet: {}", freexl_text(rc)));
        }
        // Stays unset for types not handled below and for null texts, and then nothing is sent for
        // that place.
        std::optional<Cell> cell;
        switch (value.type) {
          case FREEXL_CELL_INT: cell = Cell(int64_t{value.value.int_value}); break;
          case FREEXL_CELL_DOUBLE: cell = Cell(value.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            if (!value.value.text_value) break;
            if (!text::is_valid_utf8(value.value.text_value)) {
              return make_error(fmt::format("Cannot read the sheet: the text of row {}, column {} is not valid UTF-8",
                                            r + 1, c + 1));
            }
            cell = Cell(std::string(value.value.text_value));
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: {
            if (!value.value.text_value) break;
            const DateShape shape = value.type == FREEXL_CELL_DATE       ? DateShape::Date
                                    : value.type == FREEXL_CELL_DATETIME ? DateShape::DateTime
                                                                         : DateShape::Time;
            if (auto serial = date_serial(value.value.text_value, is_1904_)) {
              cell = Cell(DateSerial{*serial, shape, is_1904_});
            } else {
              // A date text that cannot be parsed is kept as text rather than failing the whole
              // sheet.
              cell = Cell(std::string(text::lossy_utf8(value.value.text_value)));
            }
            break;
          }
          default: break;
        }
        if (cell && !sink.cell(r, c, std::move(*cell))) return {};
      }
    }
    // Sends record cells beyond freexl's last row or column. The result is ignored because the
    // scan ends here either way.
    own_before(UINT32_MAX, UINT32_MAX);
    return {};
  }

 private:
  // The cells of sheet `index` that its records hold and freexl does not give.
  Result<XlsSheetCells> own_cells(size_t index) {
    // The stream is read and parsed on the first scan that needs it and kept for later ones.
    // `globals_` is set last, so a failed attempt leaves it empty and the next scan tries again.
    if (!globals_) {
      KAVRIN_TRY(stream, read_compound_stream(path_, "Workbook"));
      if (!stream) return make_error("the file has no Workbook stream");
      KAVRIN_TRY(globals, read_xls_globals(*stream));
      stream_ = std::move(*stream);
      globals_ = std::move(globals);
    }
    // Both lists come from the same sheet records, in order; only when freexl
    // leaves some out are they matched by name.
    const auto& sheets = globals_->sheets;
    const XlsGlobals::Sheet* sheet = sheets.size() == names_.size() ? &sheets[index] : nullptr;
    // The first sheet of the same name wins. Without a match the scan fails rather than taking
    // cells from another sheet's records.
    for (size_t i = 0; !sheet && i < sheets.size(); ++i) {
      if (sheets[i].name == names_[index]) sheet = &sheets[i];
    }
    if (!sheet) return make_error(fmt::format("the records of the sheet '{}' were not found", names_[index]));
    return read_xls_sheet_cells(stream_, *globals_, sheet->offset);
  }

  const void* handle_ = nullptr;
  std::string path_;
  bool is_1904_ = false;
  bool biff8_ = false;
  std::vector<std::string> names_;
  // Kept next to the globals because a sheet's records are found by an offset passed together with
  // this stream.
  std::string stream_;
  std::optional<XlsGlobals> globals_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xls_in_process(const std::string& path) {
  auto book = std::make_unique<XlsWorkbook>();
  // On failure `book` is destroyed here, which closes any handle it had opened.
  KAVRIN_CHECK(book->open(path));
  return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace kavrin::sheet
