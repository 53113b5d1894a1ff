/*
 * Turns instants into RFC 3339 text and back with integer arithmetic only, using a day number
 * counted from 1970-01-01 as the middle step. Formatting splits the seconds into a day and a time
 * of day and gets the date from civil_from_days. Parsing checks each field at its fixed position,
 * gets the day number from days_from_civil and subtracts the offset. The two calendar functions
 * are inverses built on the same March-based year, so a change to one needs the matching change in
 * the other.
 */
#include "common/rfc3339.hpp"

#include <fmt/format.h>

namespace kavrin::rfc3339 {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February count to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years: -1 gives -400 / 400 = -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on day 146096 of an era,
  // where 145999 / 365 gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

std::string format_utc(Instant t) {
  int64_t days = t.seconds / 86400;
  int64_t rem = t.seconds % 86400;
  // Division truncates toward zero, so -1 second gives day 0 and remainder -1; this moves it to
  // day -1 and 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600, rem / 60 % 60,
                                rem % 60);
  // Drops the extra second a leap second carries in nanos, so such an instant is written with
  // second 59.
  const uint32_t ns = t.nanos % 1'000'000'000;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t count, unsigned& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse tests the month before it calls this.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Instant> parse(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must stay ahead of the fixed indexes here and below, which rely on at least 19
  // characters.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;

  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Value in nanoseconds of the next digit: ".25" adds 200'000'000 and 50'000'000. After the
    // ninth digit it is 0.
    uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int64_t offset = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // A leap second counts as the last second of its minute, one second on.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  const int64_t days = days_from_civil(year, month, day);
  const int64_t seconds = days * 86400 + static_cast<int64_t>(hour) * 3600 + minute * 60 + second - offset;
  // An offset may carry the instant past year 9999 or before year 0, whose
  // UTC form would need a fifth digit or a sign and not parse back.
  static const int64_t first = days_from_civil(0, 1, 1) * 86400;
  static const int64_t past_last = days_from_civil(10000, 1, 1) * 86400;
  // Counts a leap second as the second after, so "9999-12-31T23:59:60Z" is refused although
  // `seconds` alone is still below the limit.
  const int64_t whole = seconds + nanos / 1'000'000'000;
  if (whole < first || whole >= past_last) return std::nullopt;
  return Instant{seconds, nanos};
}

}  // namespace kavrin::rfc3339
