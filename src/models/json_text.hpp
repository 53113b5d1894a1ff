#pragma once
// JSON text parsing for the strict record reader and for IPC arguments.
//
// `parse_json_document` keeps what a DOM loses: every member of an object in
// input order (a repeated key stays repeated, so the reader can refuse it),
// integer kinds as written, and each value's byte offset for error positions.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "models/json_writer.hpp"

namespace kavrin {

// Deeper nesting than this is refused: readers and writers recurse.
inline constexpr size_t kMaxJsonDepth = 128;

struct TextMember;

struct TextNode {
  enum class Kind : uint8_t { Null, Bool, Negative, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t negative = 0;
  uint64_t unsigned_value = 0;
  double floating = 0;
  std::string text;  // string value, or the raw text of a float
  std::vector<TextNode> items;
  std::vector<TextMember> members;
  size_t offset = 0;      // where the value ends in the text
  size_t end_offset = 0;  // for containers: after the closing bracket

  Json to_json() const;
};

struct TextMember {
  std::string key;
  TextNode value;
};

struct TextDocument {
  std::string_view text;
  TextNode root;
  // " at line L column C" for a byte offset of `text`.
  std::string position(size_t offset) const;
};

// Parses one JSON value; anything but white space after it is an error.
// Errors carry the line and column.
Result<std::unique_ptr<TextDocument>> parse_json_document(std::string_view text);

// Parses JSON text into a DOM (IPC arguments): a repeated key keeps its last
// value, nesting is limited, errors carry line and column.
Result<Json> parse_json(std::string_view text);

}  // namespace kavrin
