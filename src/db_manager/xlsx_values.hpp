#pragma once
// How an export's values become XLSX cells without changing them: numbers
// that a spreadsheet holds exactly, texts in the form the format can carry,
// and dates as date cells.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin {

// The double a decimal text stands for, when its digits survive a double and a
// spreadsheet shows them alike (at most 15 significant digits); else nothing.
std::optional<double> spreadsheet_number(std::string_view decimal_text);

// Whether an integer is held exactly and shown alike (at most 15 significant digits).
bool fits_spreadsheet(int64_t v);
bool fits_spreadsheet(uint64_t v);

// A date, a time of day or a date-time without a zone ("2024-02-29",
// "13:14:15.250", "2024-02-29 13:14:15") as a sheet's date cell.
struct SpreadsheetDate {
  enum class Shows : unsigned char { Date, Time, DateTime };
  double serial = 0;  // days in the 1900 date system; a time of day is a fraction of one
  Shows shows = Shows::Date;
  bool milliseconds = false;  // has a fraction of a second to show
  // The text is the one the cell reads back as ("2024-02-29 13:14:15.250"),
  // not another form of the same value ("2024-02-29T13:14:15.25").
  bool text_kept = false;
};

// Nothing for any other text, a date outside the years 1900 to 9999, or a
// fraction finer than a millisecond, which a date cell cannot keep.
std::optional<SpreadsheetDate> spreadsheet_date(std::string_view text);

// A text as a cell carries it: NUL, which XML cannot hold, as Excel's escape
// _x0000_, and a text that itself reads as such an escape (_x0041_) with its
// "_" escaped, so that every character reads back as itself.
std::string xlsx_cell_text(std::string_view text);

}  // namespace kavrin
