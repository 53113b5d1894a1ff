#pragma once
// Streaming JSON writer: the one place that renders JSON text for records,
// replies and files. Compact (no whitespace) or pretty (two spaces a level).
// Invalid UTF-8 from outside is replaced by U+FFFD, never thrown on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrin {

using Json = nlohmann::ordered_json;

class JsonWriter {
 public:
  enum class Style { Compact, Pretty };

  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes a member key; the next call writes its value.
  void key(std::string_view k);
  // The same for a key already written as a JSON string literal, quotes included.
  void escaped_key(std::string_view quoted);

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  // Shortest text that reads back to the same double; NaN and infinities become null.
  void floating(double v);
  void string(std::string_view v);
  // Inserts JSON text that is already valid (e.g. a JSON column's value).
  void raw(std::string_view json_text);
  void value(const Json& v);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void before_value();
  void newline_indent(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes) to `out`.
void append_json_string(std::string& out, std::string_view s);
// The writer's rendering of a double, without the NaN/infinity rule.
std::string format_double(double v);

}  // namespace kavrin
