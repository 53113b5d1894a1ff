#pragma once
// RFC 3339 date-times: formatting instants in UTC and parsing any conforming
// text with a "Z" or numeric offset. Arithmetic stays in whole seconds plus
// nanoseconds, so instants far outside the clock's range cannot overflow.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrin::rfc3339 {

struct Instant {
  int64_t seconds = 0;  // Unix time
  uint32_t nanos = 0;   // may reach 1'999'999'999 for a leap second ("...:60")
  auto operator<=>(const Instant&) const = default;
};

// "2025-01-02T03:04:05+00:00"; a non-zero fraction is written with 3, 6 or 9
// digits, the fewest that hold it exactly ("2025-01-02T03:04:05.250+00:00").
std::string format_utc(Instant t);

// Parses "YYYY-MM-DD", "T" (or "t" or a space), "hh:mm:ss", an optional
// fraction of any length, then "Z", "z" or "+hh:mm"/"-hh:mm". Nothing else.
std::optional<Instant> parse(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace kavrin::rfc3339
