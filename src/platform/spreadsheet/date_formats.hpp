#pragma once
// Whether a number format shows a date or a time (XLSX styles, XLS formats).

#include <string_view>

namespace kavrin::sheet {

// The built-in formats 14-22 and 45-47.
bool is_builtin_date_format(int id);

// A format code with a date or time token (d, m, y, h, s, or an elapsed
// [h]/[m]/[s]) outside quoted text, escapes and other bracketed parts.
bool is_date_format(std::string_view code);

}  // namespace kavrin::sheet
