/*
 * Decides whether a value can become a spreadsheet cell without loss, and gives the cell's form.
 * Dates and numbers are first checked by hand, character by character, and only then converted, so
 * whatever the checks refuse comes back as nullopt. A date gathers its parts in one lxw_datetime
 * that the day and time readers fill between them, and libxlsxwriter turns that into the serial.
 * Integers and decimal texts share a limit of 15 digits but count them differently. Texts are
 * never refused, only escaped. Nothing is kept between calls.
 */
#include "db_manager/xlsx_values.hpp"

#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <xlsxwriter.h>

namespace kavrin {
namespace {

constexpr size_t kSpreadsheetDigits = 15;

// The significant digits of an integer's decimal text (trailing zeros are not).
size_t significant_digits(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  // Zero has no significant digit, so it passes the limit.
  if (first == std::string_view::npos) return 0;
  const size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "_xHHHH_" at `at`.
bool escape_at(std::string_view s, size_t at) {
  // The length test comes first because the later ones index up to at + 6. The x must be lower
  // case; the hex digits may be either.
  if (at + 7 > s.size() || s[at] != '_' || s[at + 1] != 'x' || s[at + 6] != '_') return false;
  for (size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(s[i])) return false;
  }
  return true;
}

// `count` digits at `at`, as a number.
bool fixed_digits(std::string_view s, size_t at, size_t count, int& out) {
  // A sign or a space is refused like any other non-digit. On failure `out` may hold part of the
  // number, so callers drop it.
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool read_day(std::string_view s, lxw_datetime& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!fixed_digits(s, 0, 4, d.year) || !fixed_digits(s, 5, 2, d.month) || !fixed_digits(s, 8, 2, d.day)) return false;
  // The month must be in range before it indexes kDays. Four digits already cap the year at 9999.
  if (d.year < 1900 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 is no leap year here, so 1900-02-29 is refused; 2000-02-29 passes.
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  return d.day <= kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
}

// "hh:mm:ss" and a fraction of up to 9 digits, of which only milliseconds may
// be other than 0.
bool read_time_of_day(std::string_view s, lxw_datetime& d, SpreadsheetDate& out) {
  int second = 0;
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
  if (!fixed_digits(s, 0, 2, d.hour) || !fixed_digits(s, 3, 2, d.min) || !fixed_digits(s, 6, 2, second)) return false;
  if (d.hour > 23 || d.min > 59 || second > 59) return false;
  int millis = 0;
  if (s.size() > 8) {
    // With 9 or more characters substr(9) cannot throw; for "13:14:15." it is empty and refused. A
    // zone suffix such as "Z" fails the test for the point.
    const std::string_view fraction = s.substr(9);
    if (s[8] != '.' || fraction.empty() || fraction.size() > 9) return false;
    int digit = 0;
    for (size_t i = 0; i < fraction.size(); ++i) {
      if (!fixed_digits(fraction, i, 1, digit)) return false;
      // Place values, not a plain number: ".25" gives 200 + 50 = 250 milliseconds. ".250000"
      // passes too, while ".2504" is refused at its fourth digit.
      if (i < 3) millis += digit * (i == 0 ? 100 : i == 1 ? 10 : 1);
      else if (digit != 0) return false;
    }
  }
  out.milliseconds = millis != 0;
  // A date cell reads back with 3 digits when it has milliseconds, else none.
  out.text_kept = s.size() == (out.milliseconds ? 12 : 8);
  d.sec = second + millis / 1000.0;
  return true;
}

}  // namespace

std::optional<SpreadsheetDate> spreadsheet_date(std::string_view text) {
  // Zeroed, since a date alone leaves the time unset and a time alone leaves the day unset.
  lxw_datetime d{};
  SpreadsheetDate out;
  if (text.size() == 10) {
    if (!read_day(text, d)) return std::nullopt;
    out.shows = SpreadsheetDate::Shows::Date;
    out.text_kept = true;
  } else if (text.size() >= 19 && (text[10] == ' ' || text[10] == 'T')) {
    if (!read_day(text.substr(0, 10), d) || !read_time_of_day(text.substr(11), d, out)) return std::nullopt;
    out.shows = SpreadsheetDate::Shows::DateTime;
    // The "T" form gives the same serial, but the cell reads back with a space, so its text is not
    // kept.
    out.text_kept = out.text_kept && text[10] == ' ';
  } else {
    // A time alone: the writer takes the year 0 for a fraction of a day.
    if (!read_time_of_day(text, d, out)) return std::nullopt;
    out.shows = SpreadsheetDate::Shows::Time;
  }
  // Counts the 29 February 1900 that Excel's 1900 system holds.
  out.serial = lxw_datetime_to_excel_datetime(&d);
  return out;
}

std::optional<double> spreadsheet_number(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  const size_t point = digits.find('.');
  std::string joined(digits.substr(0, point));
  if (point != std::string_view::npos) {
    // A second point stays in `joined` and fails the digit test below, as do an exponent and a
    // "+". "1." and ".5" are refused here.
    const std::string_view fraction = digits.substr(point + 1);
    if (fraction.empty() || point == 0) return std::nullopt;
    joined.append(fraction);
  }
  if (joined.empty() || joined.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Leading zeros (0.05) and trailing ones of the fraction (12.50) are no digits of the value.
  const size_t first = joined.find_first_not_of('0');
  // A text of zeros only, such as "0.00", has nothing to count and goes straight to the
  // conversion.
  if (first != std::string::npos) {
    size_t last = joined.find_last_not_of('0');
    if (point == std::string_view::npos) last = joined.size() - 1;  // 1200 has four digits to keep
    if (last - first + 1 > kSpreadsheetDigits) return std::nullopt;
  }
  double v = 0;
  // Parses the original text, sign included. The checks above have already kept out forms
  // from_chars would take, such as "1e5" and "inf".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Trailing zeros do not count here, unlike in spreadsheet_number: 1000000000000000000 has one
// significant digit and passes.
bool fits_spreadsheet(uint64_t v) { return significant_digits(std::to_string(v)) <= kSpreadsheetDigits; }
bool fits_spreadsheet(int64_t v) {
  // Negated as unsigned, because the lowest int64_t has no positive counterpart and negating it as
  // signed would overflow.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return fits_spreadsheet(magnitude);
}

std::string xlsx_cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.append("_x0000_");
    } else if (escape_at(text, i)) {
      // Only the "_" is replaced and the scan moves on by one character, so "_x0041_" becomes
      // "_x005F_x0041_". The closing "_" is looked at again, as it may open the next escape: in
      // "_x0041_x0042_" both are caught.
      out.append("_x005F_");
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kavrin
