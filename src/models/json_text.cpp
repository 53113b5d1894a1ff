/*
 * Turns JSON text into either a TextDocument tree that keeps positions or a plain Json DOM, and
 * rewords syntax errors so that line and column come last. For the tree, a byte-counting iterator
 * feeds nlohmann's SAX parser, whose events drive a builder that keeps a stack of open containers.
 * Iterator and builder share one counter owned by the parsing function, so a node can be stamped
 * with the bytes read so far. The DOM path uses nlohmann's callback parser instead and applies the
 * same nesting limit.
 */
#include "models/json_text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kavrin {
namespace {

// Input iterator that counts the bytes the parser has consumed, so SAX events
// can be tied to a position in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The counter is held by pointer, so copies made by the parser or by the postfix increment still
  // add to one total.
  CountingIterator(const char* p, size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  size_t* consumed_ = nullptr;
};

std::string line_column(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, column = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// nlohmann's messages read "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error ..."; keep the explanation, put the position last.
std::string syntax_error_text(const std::string& what, std::string_view text, size_t byte) {
  std::string msg = what;
  // Each cut needs the expected start of the message, so a bracket or colon inside any other
  // wording is left alone.
  if (auto close = msg.find("] "); msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
    msg = msg.substr(close + 2);
  if (auto colon = msg.find(": "); msg.rfind("parse error", 0) == 0 && colon != std::string::npos)
    msg = msg.substr(colon + 2);
  // The parser counts bytes from 1, so byte 2 becomes offset 1; zero is kept as it is because the
  // unsigned subtraction would wrap.
  return msg + line_column(text, byte > 0 ? byte - 1 : 0);
}

// A handler that returns false stops the parse, which happens for a syntax error or for nesting
// that is too deep. Root and counter are held by reference and must outlive the builder.
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  DocumentBuilder(TextNode& root, const size_t& consumed) : root_(root), consumed_(consumed) {}

  bool null() override { return scalar(TextNode::Kind::Null); }
  bool boolean(bool v) override {
    TextNode* n = place(TextNode::Kind::Bool);
    n->boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    // Negative nodes thus hold only values below zero: the text -0 arrives here as a signed 0 and
    // is stored as Unsigned.
    if (v >= 0) return number_unsigned(static_cast<uint64_t>(v));
    place(TextNode::Kind::Negative)->negative = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    place(TextNode::Kind::Unsigned)->unsigned_value = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    TextNode* n = place(TextNode::Kind::Float);
    n->floating = v;
    n->text = raw;
    return true;
  }
  bool string(string_t& v) override {
    place(TextNode::Kind::String)->text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return scalar(TextNode::Kind::Null); }
  bool start_object(std::size_t) override { return open(TextNode::Kind::Object); }
  bool key(string_t& k) override {
    // Held until the member's value arrives, when place() moves it into the new member.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(TextNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position_ = position;
    error_ = ex.what();
    return false;
  }

  bool depth_exceeded() const { return depth_exceeded_; }
  const std::string& error() const { return error_; }
  size_t error_position() const { return error_position_; }

 private:
  TextNode* place(TextNode::Kind kind) {
    TextNode* n;
    // The innermost open container decides where the value goes: no container means the root, an
    // array gets an unnamed item, an object gets a member under the pending key. A repeated key
    // simply adds another member.
    if (stack_.empty()) {
      n = &root_;
    } else if (stack_.back()->kind == TextNode::Kind::Array) {
      n = &stack_.back()->items.emplace_back();
    } else {
      n = &stack_.back()->members.emplace_back(TextMember{std::move(pending_key_), TextNode{}}).value;
    }
    n->kind = kind;
    n->offset = consumed_;
    return n;
  }
  bool scalar(TextNode::Kind kind) {
    place(kind);
    return true;
  }
  bool open(TextNode::Kind kind) {
    // With 128 containers open the next opening bracket is refused, before any node is made for
    // it.
    if (stack_.size() >= kMaxJsonDepth) {
      depth_exceeded_ = true;
      error_position_ = consumed_;
      return false;
    }
    stack_.push_back(place(kind));
    return true;
  }
  bool close() {
    // A container's offset was stamped at its opening event, so its end needs a field of its own.
    stack_.back()->end_offset = consumed_;
    stack_.pop_back();
    return true;
  }

  TextNode& root_;
  const size_t& consumed_;
  // Pointers stay valid: a container's children are only appended while it
  // is the innermost open one.
  std::vector<TextNode*> stack_;
  std::string pending_key_;
  bool depth_exceeded_ = false;
  std::string error_;
  size_t error_position_ = 0;
};

}  // namespace

// Recurses once per nesting level, which the parser's depth limit bounds for parsed documents.
Json TextNode::to_json() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Negative: return negative;
    case Kind::Unsigned: return unsigned_value;
    case Kind::Float: return floating;
    case Kind::String: return text;
    case Kind::Array: {
      Json a = Json::array();
      for (const auto& e : items) a.push_back(e.to_json());
      return a;
    }
    case Kind::Object: {
      Json o = Json::object();
      for (const auto& [k, v] : members) o[k] = v.to_json();  // a repeated key keeps its last value
      return o;
    }
  }
  return nullptr;
}

std::string TextDocument::position(size_t offset) const { return line_column(text, offset); }

Result<std::unique_ptr<TextDocument>> parse_json_document(std::string_view text) {
  auto doc = std::make_unique<TextDocument>();
  // Only a view is stored: the caller's bytes must stay alive for as long as positions are asked
  // of the document.
  doc->text = text;
  size_t consumed = 0;
  DocumentBuilder builder(doc->root, consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return make_error(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    // Tested first because a depth refusal never passes through parse_error, which leaves the
    // builder's error text empty.
    if (builder.depth_exceeded()) return make_error("recursion limit exceeded" + line_column(text, consumed));
    return make_error(syntax_error_text(builder.error(), text, builder.error_position()));
  }
  return doc;
}

Result<Json> parse_json(std::string_view text) {
  // Limit the nesting while parsing; the callback is the only hook that sees depth.
  struct TooDeep {};
  try {
    auto limit = [](int depth, Json::parse_event_t event, Json&) {
      // The depth passed for a start event counts the containers already open, 0 for the
      // outermost, so 128 levels pass and the 129th throws, as in DocumentBuilder.
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= static_cast<int>(kMaxJsonDepth))
        throw TooDeep{};
      return true;
    };
    return Json::parse(text.begin(), text.end(), limit, true, false);
  } catch (const TooDeep&) {
    return make_error("recursion limit exceeded");
  } catch (const Json::parse_error& e) {
    // Must precede the std::exception handler, which would also match this type and lose the byte
    // position.
    return make_error(syntax_error_text(e.what(), text, e.byte));
  } catch (const std::exception& e) {
    return make_error(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace kavrin
