#pragma once
// Whether a number format shows a date or a time (XLSX styles, XLS formats),
// and the ISO text of a date cell's serial day number.

#include <optional>
#include <string>
#include <string_view>

namespace kavrin::sheet {

// What a date-formatted cell shows: a day, a time of day, both, or a
// duration in hours ("[h]:mm").
enum class DateShape : unsigned char { Date, Time, DateTime, Elapsed };

// The built-in formats 14-22 and 45-47.
bool is_builtin_date_format(int id);
std::optional<DateShape> builtin_date_shape(int id);

// A format code with a date or time token (d, m, y, h, s, or an elapsed
// [h]/[m]/[s]) outside quoted text, escapes and other bracketed parts.
bool is_date_format(std::string_view code);
std::optional<DateShape> date_shape(std::string_view code);

// The ISO text of a serial day number in the 1900 or the 1904 date system:
// "2024-01-02", "2024-01-02 13:14:15", "13:14:15", milliseconds kept when not
// zero ("13:14:15.250"). A day that has a time besides is shown with it, a
// time past the first day with its date; an elapsed duration counts its
// hours ("36:00:00"). Nothing for a serial that names no date (negative, the
// 29 February 1900 of the 1900 system, past the year 9999).
std::optional<std::string> serial_date_text(double serial, DateShape shape, bool is_1904);

}  // namespace kavrin::sheet
