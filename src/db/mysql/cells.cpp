#include "db/mysql/cells.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>


#include "common/text.hpp"
#include "db/edit_values.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

std::string_view column_type_name(enum_field_types type, unsigned flags, unsigned long length, unsigned charset,
                                  std::string_view extended) {
  if (extended == "json") return "JSON";
  if (extended == "uuid") return "UUID";
  if (extended == "inet6") return "INET6";
  if (extended == "inet4") return "INET4";
  const bool is_unsigned = (flags & UNSIGNED_FLAG) != 0;
  const bool is_binary = (flags & BINARY_FLAG) != 0 && charset == kBinaryCharset;
  switch (type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_TINY:
      if (length == 1) return "BOOLEAN";
      return is_unsigned ? "TINYINT UNSIGNED" : "TINYINT";
    case MYSQL_TYPE_SHORT: return is_unsigned ? "SMALLINT UNSIGNED" : "SMALLINT";
    case MYSQL_TYPE_LONG: return is_unsigned ? "INT UNSIGNED" : "INT";
    case MYSQL_TYPE_INT24: return is_unsigned ? "MEDIUMINT UNSIGNED" : "MEDIUMINT";
    case MYSQL_TYPE_LONGLONG: return is_unsigned ? "BIGINT UNSIGNED" : "BIGINT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return is_binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_TINY_BLOB: return is_binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return is_binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return is_binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return is_binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_STRING:
      if (is_binary) return "BINARY";
      if ((flags & ENUM_FLAG) != 0) return "ENUM";
      return "CHAR";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    default: return "UNKNOWN";
  }
}

CellRule cell_rule(std::string_view t) {
  if (t == "BOOLEAN") return CellRule::Boolean;
  if (t.starts_with("TINYINT")) return CellRule::TinyInt;
  if (t.starts_with("SMALLINT")) return CellRule::SmallInt;
  if (t.starts_with("BIGINT")) return CellRule::BigInt;
  if (t.starts_with("INT") || t.starts_with("MEDIUMINT")) return CellRule::Int;
  struct Named {
    std::string_view name;
    CellRule rule;
  };
  static constexpr Named kExact[] = {
      {"DECIMAL", CellRule::Decimal}, {"FLOAT", CellRule::Float},         {"DOUBLE", CellRule::Double},
      {"DATE", CellRule::Date},       {"TIME", CellRule::Time},           {"DATETIME", CellRule::DateTime},
      {"TIMESTAMP", CellRule::DateTime}, {"YEAR", CellRule::Year},        {"JSON", CellRule::Json},
      {"ENUM", CellRule::EnumSet},    {"SET", CellRule::EnumSet},         {"BIT", CellRule::Bit},
  };
  for (const auto& n : kExact) {
    if (t == n.name) return n.rule;
  }
  if (t == "GEOMETRY") return CellRule::Spatial;
  if (t.find("BLOB") != std::string_view::npos || t.find("BINARY") != std::string_view::npos) {
    return CellRule::Binary;
  }
  return CellRule::Text;
}

namespace {

template <class T>
std::optional<T> parse_integer(std::string_view v) {
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// Tries each integer width in turn, as the typed reads do; the first that holds the value wins.
template <class... Ts>
std::optional<Cell> integer_cell(std::string_view v) {
  std::optional<Cell> out;
  auto attempt = [&](auto tag) {
    using T = decltype(tag);
    if (out) return;
    if (auto n = parse_integer<T>(v)) {
      if constexpr (std::is_signed_v<T>) {
        out = Cell(static_cast<int64_t>(*n));
      } else {
        out = Cell(static_cast<uint64_t>(*n));
      }
    }
  };
  (attempt(Ts{}), ...);
  return out;
}

// Fixed-width decimal field; false when a character is not a digit.
bool digits(std::string_view v, size_t at, size_t n, unsigned& out) {
  if (at + n > v.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char c = v[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date(unsigned y, unsigned m, unsigned d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const unsigned max = kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
  return d <= max;
}

// "HH:MM:SS" with an optional fraction, for a time of day. Appends the
// canonical form (fraction in 3, 6 or 9 digits, none when zero) to `out`.
bool time_of_day(std::string_view v, std::string& out) {
  unsigned h = 0, m = 0, s = 0;
  if (v.size() < 8 || v[2] != ':' || v[5] != ':') return false;
  if (!digits(v, 0, 2, h) || !digits(v, 3, 2, m) || !digits(v, 6, 2, s)) return false;
  if (h > 23 || m > 59 || s > 59) return false;
  uint32_t nanos = 0;
  if (v.size() > 8) {
    if (v[8] != '.' || v.size() == 9 || v.size() > 18) return false;
    const std::string_view frac = v.substr(9);
    unsigned value = 0;
    if (!digits(frac, 0, frac.size(), value)) return false;
    nanos = value;
    for (size_t i = frac.size(); i < 9; ++i) nanos *= 10;
  }
  out.append(v.substr(0, 8));
  if (nanos != 0) {
    char buf[10];
    size_t width = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    uint32_t shown = width == 3 ? nanos / 1'000'000 : width == 6 ? nanos / 1'000 : nanos;
    for (size_t i = width; i > 0; --i) {
      buf[i - 1] = static_cast<char>('0' + shown % 10);
      shown /= 10;
    }
    out.push_back('.');
    out.append(buf, width);
  }
  return true;
}

// Appends the RFC 3339 form of a DATETIME text in UTC; false when it is not one.
bool rfc3339_utc(std::string_view v, std::string& out) {
  unsigned y = 0, mo = 0, d = 0;
  if (v.size() < 19 || v[4] != '-' || v[7] != '-' || v[10] != ' ') return false;
  if (!digits(v, 0, 4, y) || !digits(v, 5, 2, mo) || !digits(v, 8, 2, d) || !valid_date(y, mo, d)) return false;
  out.append(v.substr(0, 10));
  out.push_back('T');
  if (!time_of_day(v.substr(11), out)) return false;
  out.append("+00:00");
  return true;
}

std::optional<Cell> float_cell(std::string_view v) {
  float f = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (!std::isfinite(f)) return Cell{};
  // The shortest text of the 32-bit value, read as a double: 1.1 stays 1.1.
  char buf[32];
  auto written = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, written.ptr, d);
  return Cell(d);
}

std::optional<Cell> double_cell(std::string_view v) {
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (!std::isfinite(d)) return Cell{};
  return Cell(d);
}

std::optional<Cell> bit_cell(std::string_view v) {
  if (v.size() > 8) return std::nullopt;
  uint64_t n = 0;
  for (unsigned char b : v) n = (n << 8) | b;
  return Cell(n);
}

}  // namespace

void convert_cell(CellRule rule, std::string_view v, Rows& out) {
  // Texts made here are built in one buffer per thread, then copied into the rows.
  thread_local std::string made;
  made.clear();
  std::optional<Cell> number;
  switch (rule) {
    case CellRule::Boolean:
      // TINYINT(1) holds any byte: only 0 and 1 read as a flag, so 5 or -128
      // travels as itself.
      if (v == "0" || v == "1") return out.push_bool(v == "1");
      number = integer_cell<int8_t, uint8_t>(v);
      break;
    case CellRule::TinyInt: number = integer_cell<int8_t, uint8_t>(v); break;
    case CellRule::SmallInt: number = integer_cell<int16_t, uint16_t>(v); break;
    case CellRule::Int: number = integer_cell<int32_t, uint32_t, int64_t>(v); break;
    case CellRule::BigInt: number = integer_cell<int64_t, uint64_t>(v); break;
    case CellRule::Year:
      // The zero year is shown as the server writes it: the number 0 would be
      // read back as 2000 by a text-typed write.
      if (v != "0000") number = integer_cell<int32_t>(v);
      break;
    case CellRule::Bit: number = bit_cell(v); break;
    case CellRule::Decimal: return out.push_text(v);  // the server's exact text, with its scale
    case CellRule::Float: number = float_cell(v); break;
    case CellRule::Double: number = double_cell(v); break;
    case CellRule::Date: break;  // a valid date and the fallback are the same text
    case CellRule::Time:
      if (time_of_day(v, made)) return out.push_text(made);
      break;  // negative or longer than a day: the server's text
    case CellRule::DateTime:
      if (rfc3339_utc(v, made)) return out.push_text(made);
      break;  // zero dates and the like: the server's text
    case CellRule::Json:
      // Travels as the stored text: parsed by the page it would lose a
      // number's digits (2.50) or turn the document null into SQL NULL.
      break;
    case CellRule::EnumSet: break;
    case CellRule::Binary:
      // Bytes whose text itself reads as a hex literal are shown as hex, so
      // that sending the shown value back writes the same bytes.
      if (text::is_valid_utf8(v) && !looks_like_hex_literal(v)) return out.push_text(v);
      made = "0x" + bytes_to_hex(v);
      return out.push_text(made);
    case CellRule::Spatial:
      // The server's binary form (SRID and WKB) is bytes, whatever they happen
      // to spell: always hex.
      made = "0x" + bytes_to_hex(v);
      return out.push_text(made);
    case CellRule::Text: break;
  }
  if (number) return out.push_cell(*number);
  if (text::is_valid_utf8(v)) return out.push_text(v);
  return out.push_text(text::lossy_utf8(v));
}

Cell convert_cell(CellRule rule, std::string_view value) {
  Rows one;
  one.set_width(1);
  convert_cell(rule, value, one);
  return one.cell(0, 0);
}

}  // namespace kavrin::mysql
