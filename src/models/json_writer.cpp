/*
 * Renders JSON text into one growing string, either through JsonWriter or through free functions
 * for single strings and doubles. The writer keeps a stack of open containers with a count of
 * entries in each; from these it works out commas and indentation before a key or value is
 * written. A key sets a flag that tells the next value to skip that work. Calls must therefore
 * nest properly, with a key before each value inside an object.
 */
#include "models/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <unicode/utf8.h>

namespace kavrin {

// Alternates between three cases: runs of plain ASCII copied whole, single escaped bytes, and
// multi-byte UTF-8 sequences checked before they are copied.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy a run of plain ASCII at once.
      int32_t j = i + 1;
      while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\') ++j;
      out.append(s.data() + i, static_cast<size_t>(j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control bytes take the four-digit form: 0x1f gives the digits 1 and f after the
          // two zeros.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 cp;
    // Moves i past the sequence and makes cp negative when it is ill-formed, so even bad input
    // advances the loop. Valid sequences are copied byte for byte, bad ones become U+FFFD.
    U8_NEXT(p, i, n, cp);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + start, static_cast<size_t>(i - start));
    }
  }
  out.push_back('"');
}

namespace {

// Shortest round-trip text, with a visible fraction so a float stays a float when read back.
void append_double(std::string& out, double v) {
  char buf[64];
  // Two bytes are held back for the fraction added below: 3 becomes 3.0, while 1e+300 already has
  // an exponent. The n in the search set matches nan and inf, which must not get a fraction.
  auto res = std::to_chars(buf, buf + sizeof buf - 2, v);
  if (std::string_view(buf, static_cast<size_t>(res.ptr - buf)).find_first_of(".eEn") == std::string_view::npos) {
    *res.ptr++ = '.';
    *res.ptr++ = '0';
  }
  out.append(buf, res.ptr);
}

}  // namespace

void append_json_double(std::string& out, double v) {
  // JSON has no literal for NaN or infinity.
  if (std::isfinite(v)) {
    append_double(out, v);
  } else {
    out += "null";
  }
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Writes what must stand before a value. After a key the comma and indentation are already out,
// and a top-level value needs none; otherwise the value is counted in its container.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  ++top.count;
}

// Needs an open object, since the innermost level is read without a check. The member is counted
// here, so its value must not be counted again; after_key_ sees to that.
void JsonWriter::key(std::string_view k) {
  Level& top = stack_.back();
  if (top.count > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  ++top.count;
  append_json_string(out_, k);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::escaped_key(std::string_view quoted) {
  Level& top = stack_.back();
  if (top.count > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  ++top.count;
  // Copied unchanged, so the caller answers for quotes and escapes.
  out_.append(quoted);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::begin_object() {
  // Must run before the push, so that the comma and the count belong to the parent.
  before_value();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void JsonWriter::end_object() {
  // An empty container closes on the same line even in pretty style. The level is popped before
  // indenting, which lines the closing bracket up with its parent's entries.
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(stack_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void JsonWriter::end_array() {
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(stack_.size());
  out_.push_back(']');
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::integer(int64_t v) {
  before_value();
  // Wide enough for either 64-bit type: the longest text, the lowest int64_t or the highest
  // uint64_t, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::floating(double v) {
  if (!std::isfinite(v)) {
    // null() does its own separator work, so before_value() must not run first or the value would
    // be counted twice.
    null();
    return;
  }
  before_value();
  append_double(out_, v);
}

void JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void JsonWriter::raw(std::string_view json_text) {
  // Counts as one value whatever the text holds, and pretty style does not re-indent it.
  before_value();
  out_.append(json_text);
}

// Recurses through the same public calls, so separators and the rule for non-finite numbers hold
// at each level.
void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      null();
      break;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Json::value_t::number_integer:
      integer(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      unsigned_integer(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      floating(v.get<double>());
      break;
    case Json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      // Binary data has no JSON form of its own and is written as an array of byte numbers from 0
      // to 255.
      begin_array();
      for (uint8_t b : v.get_binary()) unsigned_integer(b);
      end_array();
      break;
    case Json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace kavrin
