/*
 * Turns the server's version text into three numbers and chooses the catalog strategy from them.
 * Only the text before the first '-' is split at dots, while the MariaDB test looks at the whole
 * text: "8.0.36-log" gives 8, 0 and 36.
 */
#include "db/mysql/version.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace kavrin::mysql {

namespace {

// An optional "+" and one or more ASCII digits whose value fits in 32 bits.
std::optional<uint32_t> version_number(std::string_view piece) {
  // std::from_chars takes no leading plus sign, so it is removed first; a second one fails the
  // digit test.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // With only digits left, what can still fail is the range: 4294967296 gives no number.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

MySqlVersion MySqlVersion::parse(std::string_view text) {
  MySqlVersion v;
  v.raw = std::string(text);
  v.is_mariadb = text::ascii_lower(text).find("mariadb") != std::string::npos;
  std::string_view head = text.substr(0, text.find('-'));
  std::vector<uint32_t> numbers;
  for (;;) {
    const size_t dot = head.find('.');
    // A dropped piece leaves no gap, so later numbers move up: "8.x.4" gives 8, 4, 0.
    if (auto n = version_number(head.substr(0, dot))) numbers.push_back(*n);
    // This must come before remove_prefix: npos + 1 wraps to 0 and the loop would never end.
    if (dot == std::string_view::npos) break;
    head.remove_prefix(dot + 1);
  }
  if (numbers.size() > 0) v.major = numbers[0];
  if (numbers.size() > 1) v.minor = numbers[1];
  if (numbers.size() > 2) v.patch = numbers[2];
  v.normalized = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  return v;
}

CatalogStrategy catalog_strategy(const MySqlVersion& v) {
  // Tested before the numbers, because a MariaDB 10 or 11 would otherwise match the test for major
  // 9 and above.
  if (v.is_mariadb) return CatalogStrategy::Legacy;
  if (v.major == 5) return v.minor == 7 ? CatalogStrategy::V8 : CatalogStrategy::Legacy;
  if (v.major == 8) return v.minor < 4 ? CatalogStrategy::V8 : CatalogStrategy::V84;
  if (v.major >= 9) return CatalogStrategy::V84;
  // Majors below 5, as well as 6 and 7, end here, and so does a text without a readable number,
  // whose major is 0.
  return CatalogStrategy::Legacy;
}

}  // namespace kavrin::mysql
