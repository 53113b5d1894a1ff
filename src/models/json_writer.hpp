#pragma once
// Streaming JSON writer: the one place that renders JSON text for records,
// replies and files. Compact (no whitespace) or pretty (two spaces a level).
// Invalid UTF-8 from outside is replaced by U+FFFD, never thrown on.

#include <cstdint>
#include <functional>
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

  // Streaming: the text goes to `sink` in pieces of about `piece_bytes`, so
  // the writer never holds more than about one piece. The sink answers false
  // when its reader has gone; the rest of the text is then dropped.
  using Sink = std::function<bool(std::string_view)>;
  void stream_to(Sink sink, size_t piece_bytes) {
    sink_ = std::move(sink);
    piece_bytes_ = piece_bytes;
  }
  bool streaming() const { return static_cast<bool>(sink_); }
  bool stopped() const { return stopped_; }
  // Hands a full piece to the sink; writers of long sequences call it between elements.
  void flush_piece() {
    if (sink_ && out_.size() >= piece_bytes_) hand_on();
  }
  // Hands what is left to the sink, at the end of the text.
  void finish() {
    if (sink_ && !out_.empty()) hand_on();
  }

  bool compact() const { return style_ == Style::Compact; }
  // For writers of many values at once (rows): the text so far, to append
  // complete compact JSON values to, and the count of values appended to the
  // innermost open array, so the separators that follow stay right.
  std::string& buffer() { return out_; }
  void appended_values(size_t n) { stack_.back().count += n; }

 private:
  void before_value();
  void newline_indent(size_t depth);
  void hand_on() {
    if (!stopped_ && !sink_(out_)) stopped_ = true;
    out_.clear();
  }

  struct Level {
    bool object;
    size_t count;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  Sink sink_;
  size_t piece_bytes_ = 0;
  bool stopped_ = false;
};

// Appends `s` as a JSON string literal (with quotes) to `out`.
void append_json_string(std::string& out, std::string_view s);
// The writer's rendering of a double, without the NaN/infinity rule.
std::string format_double(double v);
// Appends the writer's JSON value of a double (null for NaN and infinities).
void append_json_double(std::string& out, double v);

}  // namespace kavrin
