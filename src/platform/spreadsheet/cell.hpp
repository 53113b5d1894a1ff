#pragma once
// One cell of a worksheet, as the readers give it, and its text form.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/spreadsheet/date_formats.hpp"

namespace kavrin::sheet {

struct Empty {
  bool operator==(const Empty&) const = default;
};
// A date or time held as its serial day number in the workbook's own date
// system, with what its format shows.
struct DateSerial {
  double serial = 0;
  DateShape shape = DateShape::Date;
  bool is_1904 = false;
  bool operator==(const DateSerial&) const = default;
};
// An ISO date-time or duration, as the file stores it.
struct IsoText {
  std::string text;
  bool operator==(const IsoText&) const = default;
};
struct ErrorCode {
  std::string code;  // "#DIV/0!", "#N/A", ...
  bool operator==(const ErrorCode&) const = default;
};

// Index order matters only inside this layer.
using Cell = std::variant<Empty, int64_t, double, std::string, bool, DateSerial, IsoText, ErrorCode>;

inline bool is_empty(const Cell& c) { return std::holds_alternative<Empty>(c); }

// The shortest text that reads back to `v`, in fixed notation, without a
// fractional part when whole ("1", "0.25", "45292.5").
std::string number_text(double v);

// The text form of a cell (header names, previews): a date as its ISO text,
// or its serial number when that names no date.
std::string cell_text(const Cell& c);

// The standard spelling of an error cell from its text in a file ("#DIV/0!");
// unknown spellings pass through unchanged.
std::string error_code_text(std::string_view raw);

}  // namespace kavrin::sheet
