/*
 * Turns typed text into the JSON value the grid would send, and shown values back into text. The
 * column type picks the path: dates are respelled, number columns try for an exact JSON number,
 * and the rest stays text. Number columns also fall back to the text, untrimmed, when a number
 * would not keep what was typed. The number formatter serves both directions, so a change to it
 * alters what is sent as well as what is shown.
 */
#include "support/grid_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "db/edit_values.hpp"
#include "models/json_text.hpp"

namespace kavrin::testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The code points String.prototype.trim removes: WhiteSpace and LineTerminator.
bool js_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that starts at `at` in UTF-8 text, and its length.
std::pair<char32_t, size_t> decode(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A character cut off by the end of the text counts as a single byte, which keeps the reads
  // inside `s` and lets the trimming go on. A whole one joins six bits per following byte: C2 A0
  // gives 0xA0.
  if (at + n > s.size()) return {b, 1};
  char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {c, n};
}


// numberFromText: the JSON text of the number the page sends, or nothing when it sends the text.
std::optional<std::string> number_json(std::string_view typed) {
  const std::string t(js_trim(typed));
  static const std::regex integer("^-?\\d+$");
  static const std::regex decimal("^-?(\\d+\\.?\\d*|\\.\\d+)(e[+-]?\\d+)?$", std::regex::icase);
  if (std::regex_match(t, integer)) {
    const bool negative = t[0] == '-';
    std::string digits = t.substr(negative ? 1 : 0);
    // Strips leading zeros but keeps the last digit: "007" becomes "7" and "000" becomes "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // -0, and an integer beyond 64 bits, go as the text; any other as its digits.
    if (digits == "0") return negative ? std::nullopt : std::optional<std::string>("0");
    // With leading zeros gone, a longer text is a larger number, and equal lengths compare digit
    // by digit as text, so nothing can overflow.
    auto longer = [&](std::string_view bound) {
      return digits.size() != bound.size() ? digits.size() > bound.size() : digits > bound;
    };
    if (negative ? longer("9223372036854775808") : longer("18446744073709551615")) return std::nullopt;
    return (negative ? "-" : "") + digits;
  }
  if (std::regex_match(t, decimal)) {
    const double n = std::strtod(t.c_str(), nullptr);
    // A decimal is sent as a number only if it is already spelled as JavaScript would write it.
    // "1.5" passes; "1.50" and "1e5" stay text, as does "1e999", which reads as infinity.
    if (std::isfinite(n) && js_number_text(n) == t) return t;
  }
  return std::nullopt;
}

}  // namespace

std::string_view js_trim(std::string_view s) {
  size_t from = 0;
  while (from < s.size()) {
    auto [c, n] = decode(s, from);
    if (!js_space(c)) break;
    from += n;
  }
  size_t to = s.size();
  while (to > from) {
    // Steps back over continuation bytes to the lead byte, since decode() must start at the
    // beginning of a character.
    size_t start = to - 1;
    while (start > from && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!js_space(decode(s, start).first)) break;
    to = start;
  }
  return s.substr(from, to - from);
}

std::string js_number_text(double n) {
  if (n == 0) return "0";
  std::string out = n < 0 ? "-" : "";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(n), std::chars_format::scientific);
  EXPECT_EQ(ec, std::errc());
  const std::string sci(buf, end);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  std::erase(digits, '.');
  const int k = static_cast<int>(digits.size());
  // 123.5 prints as 1.235e+02, giving digits "1235" and point 3, hence "123.5". For 0.000001 the
  // point is -5, giving five zeros after "0."; 1e-7 has point -6 and falls through to the exponent
  // form, as does 1e21 with point 22.
  const int point = std::atoi(sci.c_str() + e + 1) + 1;  // value = 0.digits x 10^point
  if (k <= point && point <= 21) return out + digits + std::string(point - k, '0');
  if (0 < point && point <= 21) return out + digits.substr(0, point) + "." + digits.substr(point);
  if (-6 < point && point <= 0) return out + "0." + std::string(-point, '0') + digits;
  const int exponent = point - 1;
  out += digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  return out + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
}

Json grid_sends(std::string_view typed, std::string_view column_type) {
  const std::string t = lower(column_type);
  const bool is_date = has(t, "datetime") || has(t, "timestamp") || has(t, "date");
  const bool is_json = t == "json" || t == "jsonb";
  // Matches parts of the name, so BIGINT counts as a number, while REAL, DOUBLE and NUMERIC do not
  // and their text goes as typed.
  const bool is_number = !has(t, "email") && (has(t, "int") || has(t, "decimal") || has(t, "float") || has(t, "number"));
  std::string text(typed);
  if (is_date) {
    static const std::regex picked("^([+-]?\\d{4,}-\\d{2}-\\d{2})T");
    // Only a T right after a leading date is replaced: "2024-05-01T10:00" becomes "2024-05-01
    // 10:00".
    return Json(std::regex_replace(text, picked, "$1 ", std::regex_constants::format_first_only));
  }
  if (is_json || !is_number) return Json(text);
  auto number = number_json(text);
  if (!number) return Json(text);
  auto parsed = parse_json(*number);
  EXPECT_TRUE(parsed.ok()) << *number;
  return parsed.ok() ? std::move(parsed).value() : Json(text);
}

std::string typed_text(const Json& shown) {
  if (shown.is_null()) return "";
  if (shown.is_string()) return shown.get<std::string>();
  // Written the JavaScript way, so that 1.0 shows as "1".
  if (shown.is_number_float()) return js_number_text(shown.get<double>());
  return shown.dump();
}

std::string sqlite_meant_literal(std::string_view type, const std::string& typed, const Json& sent) {
  const bool numeric = type == "INTEGER" || type == "REAL" || type == "BOOLEAN";
  if (sent.is_number()) return typed;
  if (type == "BOOLEAN" && (typed == "true" || typed == "false")) return typed == "true" ? "1" : "0";
  // 9e999 is beyond a double's range, and SQLite reads it as infinity.
  if (numeric && (typed == "Infinity" || typed == "-Infinity")) return typed[0] == '-' ? "-9e999" : "9e999";
  const bool text_kind = type == "TEXT" || type == "DATE" || type == "TIME" || type == "DATETIME";
  // The two-character prefix is replaced by SQLite's blob form, except in text and date columns,
  // where the same characters are meant literally.
  if (hex_literal_bytes(typed) && !text_kind) return "X'" + typed.substr(2) + "'";
  std::string quoted = "'";
  // A quote is doubled, so it's becomes 'it''s'. A zero byte can't stand inside SQL text, so the
  // literal is closed, joined to char(0) and opened again.
  for (char c : typed) quoted += c == '\'' ? "''" : c == '\0' ? "' || char(0) || '" : std::string(1, c);
  return quoted + "'";
}

}  // namespace kavrin::testing
