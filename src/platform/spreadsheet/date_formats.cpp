/*
 * Works out whether a number format shows a date, a time, both or a duration, and writes a serial
 * day number as ISO text in that shape. The shape comes from a built-in format id or from the
 * tokens of a format code, and the two yes-or-no functions only ask whether one was found. No
 * state is kept between calls.
 */
#include "platform/spreadsheet/date_formats.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/rfc3339.hpp"

namespace kavrin::sheet {

bool is_builtin_date_format(int id) { return builtin_date_shape(id).has_value(); }

std::optional<DateShape> builtin_date_shape(int id) {
  if (id >= 14 && id <= 17) return DateShape::Date;
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return DateShape::Time;
  if (id == 22) return DateShape::DateTime;
  if (id == 46) return DateShape::Elapsed;
  return std::nullopt;
}

bool is_date_format(std::string_view code) { return date_shape(code).has_value(); }

std::optional<DateShape> date_shape(std::string_view code) {
  // Only the first section counts (positive numbers); "General" has no token.
  bool day = false, month = false, time = false, elapsed = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or padding)
    } else if (c == '[') {
      auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty()) {
        char first = static_cast<char>(inside.front() | 0x20);
        bool hours = first == 'h' || first == 'm' || first == 's';
        // Every letter must repeat the first: [hh] is elapsed time, while [Magenta] starts with m
        // but is not.
        for (char x : inside) hours = hours && static_cast<char>(x | 0x20) == first;
        elapsed = elapsed || hours;
      }
      i = close;
    } else {
      // Setting bit 0x20 lowers an ASCII letter, and no byte other than the letter's two cases
      // turns into one tested here.
      char lower = static_cast<char>(c | 0x20);
      if (lower == 'd' || lower == 'y') day = true;
      else if (lower == 'm') month = true;  // a month, or the minutes of a time
      else if (lower == 'h' || lower == 's') time = true;
    }
  }
  if (elapsed && !day) return DateShape::Elapsed;
  if (day && (time || elapsed)) return DateShape::DateTime;
  // An m alone is a month; beside h or s it is taken as minutes, so "mm:ss" falls through to Time.
  if (day || (month && !time)) return DateShape::Date;
  if (time) return DateShape::Time;
  return std::nullopt;
}

std::optional<std::string> serial_date_text(double serial, DateShape shape, bool is_1904) {
  constexpr int64_t kDayMs = 86'400'000;
  // The files hold milliseconds at best; rounding there drops the binary noise of the fraction.
  if (!std::isfinite(serial) || serial < 0 || serial > 3e6) return std::nullopt;
  // The whole serial is rounded, not just its fraction, so a carry reaches the day: 1.9999999999
  // becomes 172,800,000 ms, which is day 2 at midnight.
  const auto ms = static_cast<int64_t>(std::llround(serial * static_cast<double>(kDayMs)));
  const int64_t days = ms / kDayMs;
  const int64_t in_day = ms % kDayMs;
  const int64_t of_day = shape == DateShape::Elapsed ? ms : in_day;

  // 47,655,250 ms gives 13 hours, 794 % 60 = 14 minutes and 47,655 % 60 = 15 seconds. Hours are
  // not wrapped at 24, so an elapsed 1.5 gives 36:00:00.
  std::string time = fmt::format("{:02}:{:02}:{:02}", of_day / 3'600'000, of_day / 60'000 % 60, of_day / 1000 % 60);
  if (of_day % 1000 != 0) time += fmt::format(".{:03}", of_day % 1000);
  if (shape == DateShape::Elapsed || (shape == DateShape::Time && days == 0)) return time;

  int64_t epoch_days;
  if (is_1904) {
    epoch_days = rfc3339::days_from_civil(1904, 1, 1) + days;
  } else {
    // The 1900 system counts a 29 February 1900 that never was.
    if (days == 60) return std::nullopt;
    // The base moves back a day after the gap: day 59 is 28 February 1900 and day 61 is 1 March.
    epoch_days = rfc3339::days_from_civil(1899, 12, days < 60 ? 31 : 30) + days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  rfc3339::civil_from_days(epoch_days, year, month, day);
  if (year > 9999) return std::nullopt;
  std::string date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
  // A DateTime at midnight does not stop here and shows 00:00:00.
  if (shape == DateShape::Date && in_day == 0) return date;
  return date + " " + time;
}

}  // namespace kavrin::sheet
