#include "db/edit_values.hpp"

#include <fmt/format.h>

namespace kavrin {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> hex_literal_bytes(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  const std::string_view digits = text.substr(2);
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_digit(digits[i]);
    const int lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

std::optional<std::string> utc_rfc3339_to_sql(std::string_view text) {
  constexpr std::string_view kUtc = "+00:00";
  if (text.size() < 19 + kUtc.size() || !text.ends_with(kUtc)) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - kUtc.size());
  if (body[4] != '-' || body[7] != '-' || body[10] != 'T' || body[13] != ':' || body[16] != ':') return std::nullopt;
  for (size_t at : {0u, 5u, 8u, 11u, 14u, 17u}) {
    const size_t width = at == 0 ? 4 : 2;
    if (!all_digits(body.substr(at, width))) return std::nullopt;
  }
  if (body.size() > 19 && (body[19] != '.' || !all_digits(body.substr(20)))) return std::nullopt;
  std::string out(body);
  out[10] = ' ';
  return out;
}

std::optional<std::string> pg_dated_text(std::string_view text) {
  if (text.starts_with('+')) return std::string(text.substr(1));
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  const size_t dash = digits.find('-');
  if (dash == std::string_view::npos || dash < 4 || !all_digits(digits.substr(0, dash)) || dash > 18) {
    return std::nullopt;
  }
  int64_t year = 0;
  for (char c : digits.substr(0, dash)) year = year * 10 + (c - '0');
  if (negative) year = -year;
  if (year > 0) return std::nullopt;  // an ordinary date
  std::string bc = std::to_string(1 - year);
  if (bc.size() < 4) bc.insert(0, 4 - bc.size(), '0');
  bc.append(digits.substr(dash)).append(" BC");
  return bc;
}

Status check_one_row(uint64_t matched) {
  if (matched == 1) return {};
  if (matched == 0) return make_error(std::string(kEditMatchedNoRow));
  return make_error(fmt::format(
      "The edit was refused and rolled back: the key values match {} rows, not one. The key columns do not "
      "identify a single row.",
      matched));
}

}  // namespace kavrin
