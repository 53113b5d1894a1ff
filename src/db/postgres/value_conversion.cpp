#include "db/postgres/value_conversion.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>


#include "common/rfc3339.hpp"
#include "db/utils.hpp"

namespace kavrin::db::postgres {

namespace {

// Reads the ISO text forms left to right; every read fails on anything unexpected.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  std::string_view rest() const { return s_.substr(pos_); }

  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool eat(std::string_view word) {
    if (rest().starts_with(word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // Exactly `count` digits, or at least one when count is 0.
  bool digits(int64_t& out, size_t count = 0) {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && (count == 0 || pos_ - start < count)) ++pos_;
    size_t n = pos_ - start;
    if (n == 0 || (count != 0 && n != count) || n > 18) {
      pos_ = start;
      return false;
    }
    out = 0;
    for (size_t i = start; i < pos_; ++i) out = out * 10 + (s_[i] - '0');
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Date {
  int64_t year;  // astronomical: 1 BC is 0
  int64_t month;
  int64_t day;
};

struct TimeOfDay {
  int64_t hour, minute, second;
  int64_t nanos;
};

bool read_date(Cursor& c, Date& d) {
  int64_t y, m, day;
  if (!c.digits(y) || !c.eat('-') || !c.digits(m, 2) || !c.eat('-') || !c.digits(day, 2)) return false;
  if (m < 1 || m > 12 || day < 1 || day > 31) return false;
  d = Date{y, m, day};
  return true;
}

bool read_time(Cursor& c, TimeOfDay& t) {
  if (!c.digits(t.hour, 2) || !c.eat(':') || !c.digits(t.minute, 2) || !c.eat(':') || !c.digits(t.second, 2)) {
    return false;
  }
  // 24:00:00 is a PostgreSQL time but no time of day: shown as the server's text.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  t.nanos = 0;
  if (c.eat('.')) {
    int digits = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      if (digits == 9) return false;
      t.nanos = t.nanos * 10 + (c.peek() - '0');
      ++digits;
      c.eat(c.peek());
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) t.nanos *= 10;
  }
  return true;
}

// "+HH", "+HH:MM" or "+HH:MM:SS", as seconds east of UTC.
bool read_offset(Cursor& c, int64_t& seconds) {
  int sign;
  if (c.eat('+')) {
    sign = 1;
  } else if (c.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int64_t h, m = 0, s = 0;
  if (!c.digits(h, 2)) return false;
  if (c.eat(':')) {
    if (!c.digits(m, 2)) return false;
    if (c.eat(':') && !c.digits(s, 2)) return false;
  }
  seconds = sign * (h * 3600 + m * 60 + s);
  return true;
}

// " BC" turns the year into an astronomical one (1 BC is year 0).
bool read_era(Cursor& c, Date& d) {
  if (c.eat(" BC")) d.year = 1 - d.year;
  return c.done();
}

// Appends `v` (not negative) as at least `width` decimal digits.
void append_padded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (; n < width; ++n) buf[n] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

// Four digits for years 0 to 9999; others with their sign.
void append_date(std::string& out, const Date& d) {
  if (d.year < 0 || d.year > 9999) out.push_back(d.year < 0 ? '-' : '+');
  append_padded(out, d.year < 0 ? -d.year : d.year, 4);
  out.push_back('-');
  append_padded(out, d.month, 2);
  out.push_back('-');
  append_padded(out, d.day, 2);
}

// Whole milliseconds give 3 digits, whole microseconds 6, anything finer 9.
void append_time(std::string& out, const TimeOfDay& t) {
  append_padded(out, t.hour, 2);
  out.push_back(':');
  append_padded(out, t.minute, 2);
  out.push_back(':');
  append_padded(out, t.second, 2);
  if (t.nanos == 0) return;
  out.push_back('.');
  if (t.nanos % 1'000'000 == 0) {
    append_padded(out, t.nanos / 1'000'000, 3);
  } else if (t.nanos % 1'000 == 0) {
    append_padded(out, t.nanos / 1'000, 6);
  } else {
    append_padded(out, t.nanos, 9);
  }
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::optional<double> read_double(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The float's own shortest text read back as a double, so 0.1 stays 0.1 and not 0.100000001490116.
std::optional<double> read_float4(std::string_view text) {
  float f = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(f)) return f;
  char buf[64];
  auto written = std::to_chars(buf, buf + sizeof buf, f);
  return read_double(std::string_view(buf, written.ptr - buf));
}

}  // namespace

CellKind cell_kind_for(std::string_view type_name) {
  static const std::unordered_map<std::string_view, CellKind> kinds = {
      {"BOOL", CellKind::Bool},
      {"INT2", CellKind::Integer},
      {"INT4", CellKind::Integer},
      {"INT8", CellKind::Integer},
      {"FLOAT4", CellKind::Float4},
      {"FLOAT8", CellKind::Float8},
      {"DATE", CellKind::Date},
      {"TIME", CellKind::Time},
      {"TIMETZ", CellKind::TimeWithZone},
      {"TIMESTAMP", CellKind::Timestamp},
      {"TIMESTAMPTZ", CellKind::TimestampWithZone},
      {"JSON", CellKind::Json},
      {"JSONB", CellKind::Json},
      {"BYTEA", CellKind::Bytea},
      // NUMERIC and UUID come in the form they are shown in: exact plain notation with the value's
      // scale, and the lower-case hyphenated form.
  };
  auto it = kinds.find(type_name);
  return it == kinds.end() ? CellKind::Text : it->second;
}

namespace {

// Each appends the shown form to `out`; false (with `out` in any state) when the text is not in that form.
bool append_pg_date(std::string_view text, std::string& out) {
  Cursor c(text);
  Date d;
  if (!read_date(c, d) || !read_era(c, d)) return false;
  append_date(out, d);
  return true;
}

bool append_pg_time(std::string_view text, std::string& out) {
  Cursor c(text);
  TimeOfDay t;
  if (!read_time(c, t)) return false;
  int64_t offset;
  if (!c.done() && (!read_offset(c, offset) || !c.done())) return false;
  append_time(out, t);
  return true;
}

// A time of day with its offset, which is part of the value: "12:00:00+05:30".
bool append_pg_timetz(std::string_view text, std::string& out) {
  Cursor c(text);
  TimeOfDay t;
  int64_t offset;
  if (!read_time(c, t) || !read_offset(c, offset) || !c.done()) return false;
  append_time(out, t);
  out.push_back(offset < 0 ? '-' : '+');
  const int64_t east = offset < 0 ? -offset : offset;
  append_padded(out, east / 3600, 2);
  out.push_back(':');
  append_padded(out, east / 60 % 60, 2);
  if (east % 60 != 0) {
    out.push_back(':');
    append_padded(out, east % 60, 2);
  }
  return true;
}

bool append_pg_timestamp(std::string_view text, std::string& out) {
  Cursor c(text);
  Date d;
  TimeOfDay t;
  if (!read_date(c, d) || !c.eat(' ') || !read_time(c, t) || !read_era(c, d)) return false;
  append_date(out, d);
  out.push_back(' ');
  append_time(out, t);
  return true;
}

bool append_pg_timestamptz_utc(std::string_view text, std::string& out) {
  Cursor c(text);
  Date d;
  TimeOfDay t;
  int64_t offset;
  if (!read_date(c, d) || !c.eat(' ') || !read_time(c, t) || !read_offset(c, offset) || !read_era(c, d)) {
    return false;
  }
  const int64_t local = rfc3339::days_from_civil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  const int64_t utc = local - offset;
  const int64_t days = floor_div(utc, 86400);
  const int64_t secs = utc - days * 86400;
  Date ud{};
  unsigned month = 0, day = 0;
  rfc3339::civil_from_days(days, ud.year, month, day);
  ud.month = month;
  ud.day = day;
  const TimeOfDay ut{secs / 3600, secs / 60 % 60, secs % 60, t.nanos};
  append_date(out, ud);
  out.push_back('T');
  append_time(out, ut);
  out += "+00:00";
  return true;
}

// The common ISO texts that the parse and the writing above give back unchanged:
// a four-digit year, and no fraction or one of 3 or 6 digits that would not be
// shortened. They are kept as they came, which spares both steps for most of a
// large result's dates and times; any other text takes the full way.
bool digits_at(std::string_view s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool shown_as_is_date(std::string_view s) {
  return s.size() == 10 && digits_at(s, 0, 4) && s[4] == '-' && digits_at(s, 5, 2) && s[7] == '-' && digits_at(s, 8, 2);
}

bool shown_as_is_time(std::string_view s) {
  if (s.size() != 8 && s.size() != 12 && s.size() != 15) return false;
  if (!digits_at(s, 0, 2) || s[2] != ':' || !digits_at(s, 3, 2) || s[5] != ':' || !digits_at(s, 6, 2)) return false;
  if (s.size() == 8) return true;
  return s[8] == '.' && digits_at(s, 9, s.size() - 9) && s.substr(s.size() - 3) != "000";
}

bool shown_as_is_timestamp(std::string_view s) {
  return s.size() > 11 && shown_as_is_date(s.substr(0, 10)) && s[10] == ' ' && shown_as_is_time(s.substr(11));
}

std::optional<std::string> formatted(bool (*append)(std::string_view, std::string&), std::string_view text) {
  std::string out;
  if (!append(text, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> format_pg_date(std::string_view text) { return formatted(append_pg_date, text); }
std::optional<std::string> format_pg_time(std::string_view text) { return formatted(append_pg_time, text); }
std::optional<std::string> format_pg_timetz(std::string_view text) { return formatted(append_pg_timetz, text); }
std::optional<std::string> format_pg_timestamp(std::string_view text) {
  return formatted(append_pg_timestamp, text);
}
std::optional<std::string> format_pg_timestamptz_utc(std::string_view text) {
  return formatted(append_pg_timestamptz_utc, text);
}

std::optional<std::string> pg_bytea_to_hex(std::string_view text) {
  if (text.starts_with("\\x")) {
    std::string out = "0x";
    out.reserve(text.size());
    for (char ch : text.substr(2)) {
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
      out.push_back(ch);
    }
    return out;
  }
  // bytea_output = escape: octal escapes and doubled backslashes, other bytes as they are.
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
               text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      bytes.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return "0x" + bytes_to_hex(bytes);
}

void convert_cell(CellKind kind, std::string_view text, Rows& out) {
  // Texts made here are built in one buffer per thread, then copied into the rows.
  thread_local std::string made;
  made.clear();
  auto made_or_text = [&](bool (*append)(std::string_view, std::string&)) {
    out.push_text(append(text, made) ? std::string_view(made) : text);
  };
  switch (kind) {
    case CellKind::Bool:
      if (text == "t") return out.push_bool(true);
      if (text == "f") return out.push_bool(false);
      break;
    case CellKind::Integer: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return out.push_int(v);
      break;
    }
    case CellKind::Float4:
    case CellKind::Float8: {
      auto v = kind == CellKind::Float4 ? read_float4(text) : read_double(text);
      if (!v) break;
      // JSON has no NaN or infinity: they travel as the server's words
      // (Infinity, -Infinity, NaN), which it reads back as the same value.
      if (!std::isfinite(*v)) break;
      return out.push_double(*v);
    }
    case CellKind::Date:
      if (shown_as_is_date(text)) break;
      return made_or_text(append_pg_date);
    case CellKind::Time:
      if (shown_as_is_time(text)) break;
      return made_or_text(append_pg_time);
    case CellKind::TimeWithZone: return made_or_text(append_pg_timetz);
    case CellKind::Timestamp:
      if (shown_as_is_timestamp(text)) break;
      return made_or_text(append_pg_timestamp);
    case CellKind::TimestampWithZone: return made_or_text(append_pg_timestamptz_utc);
    case CellKind::Json:
      // The document's text: parsed by the page it would lose a number's
      // digits (2.50) or turn the document null into SQL NULL.
      break;
    case CellKind::Bytea: {
      auto hex = pg_bytea_to_hex(text);
      return out.push_text(hex ? std::string_view(*hex) : text);
    }
    case CellKind::Text: break;
  }
  out.push_text(text);
}

Cell convert_cell(CellKind kind, std::string_view text) {
  Rows one;
  one.set_width(1);
  convert_cell(kind, text, one);
  return one.cell(0, 0);
}

}  // namespace kavrin::db::postgres
