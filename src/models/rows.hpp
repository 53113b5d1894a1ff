#pragma once
// The rows of a statement result. A backend appends its cells straight from
// the driver's buffers into a packed table: per cell a kind byte and an 8-byte
// value, texts in one arena per result, so a million-row result costs little
// more than its text and no cell owns a heap block. A result read from outside
// holds its rows as the JSON values it was given.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/json_writer.hpp"

namespace kavrin {

// JSON text that is already valid (a JSON column, a document), inserted as is.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// One converted cell; absent (SQL NULL) is monostate.
using Cell = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, RawJson>;

// NotUtf8: a text whose bytes are not valid UTF-8. Every JSON form shows it as
// kNotUtf8Shown, the grid's decode error; an export still has its bytes.
enum class CellTag : uint8_t { Null, Bool, Int, UInt, Double, Text, Json, NotUtf8 };

inline constexpr std::string_view kNotUtf8Shown = "[Decode Error: the TEXT value is not valid UTF-8]";

// A cell as the rows hold it; its text lives as long as the rows do.
struct CellView {
  CellTag kind = CellTag::Null;
  uint64_t bits = 0;      // Bool, Int, UInt, Double
  std::string_view text;  // Text, Json; NotUtf8: its bytes

  bool is_null() const { return kind == CellTag::Null; }
  bool boolean() const { return bits != 0; }
  int64_t integer() const { return static_cast<int64_t>(bits); }
  uint64_t unsigned_integer() const { return bits; }
  double real() const { return std::bit_cast<double>(bits); }
  Cell to_cell() const;
};

Json cell_to_json(const Cell& c);
Json cell_to_json(const CellView& c);
void write_cell(JsonWriter& w, const Cell& c);
void write_cell(JsonWriter& w, const CellView& c);
// The cell's compact JSON value appended to `out`.
void append_cell_json(std::string& out, const CellView& c);

// The members of a row's JSON object: for each distinct column name in
// first-occurrence order, (the index of that name, the index of the column
// whose value the member holds: the last of that name). Only the first
// `width` columns have values.
std::vector<std::pair<size_t, size_t>> row_members(const std::vector<std::string>& columns, size_t width);

class Rows {
 public:
  Rows() = default;

  size_t size() const {
    if (json_rows_) return json_rows_->size();
    if (text_rows_) return text_rows_->size();
    return width_ ? cell_count_ / width_ : row_count_;
  }
  bool empty() const { return size() == 0; }

  // Backend side: set the width once, then append cells row by row; a row is
  // complete every `width` cells.
  void set_width(size_t width) { width_ = width; }
  size_t width() const { return width_; }
  void push_null() { push(CellTag::Null, 0); }
  void push_bool(bool v) { push(CellTag::Bool, v ? 1 : 0); }
  void push_int(int64_t v) { push(CellTag::Int, static_cast<uint64_t>(v)); }
  void push_uint(uint64_t v) { push(CellTag::UInt, v); }
  void push_double(double v) { push(CellTag::Double, std::bit_cast<uint64_t>(v)); }
  void push_text(std::string_view v) { push(CellTag::Text, store_text(v)); }
  // `json_text` must be valid JSON; it is written as is.
  void push_json(std::string_view json_text) { push(CellTag::Json, store_text(json_text)); }
  void push_not_utf8(std::string_view bytes) { push(CellTag::NotUtf8, store_text(bytes)); }
  void push_cell(const Cell& c);
  void add_row(const std::vector<Cell>& row);
  // Ends a row of a result without columns (a row is otherwise ended by its cells).
  void end_row() {
    if (width_ == 0) ++row_count_;
  }
  void reserve_rows(size_t n) { blocks_.reserve((n * width_ + kBlockCells - 1) / kBlockCells); }
  // Empties the rows, of the same width, and keeps their cell blocks and
  // text blocks of the usual size for the rows appended next: memory used
  // again is not faulted in again, which costs more than reading the rows.
  void clear();
  // The memory the cells and texts take, about.
  size_t held_bytes() const { return blocks_.size() * kBlockCells * (1 + sizeof(uint64_t)) + arena_bytes_; }

  CellView at(size_t row, size_t column) const {
    const size_t i = row * width_ + column;
    const CellBlock& b = blocks_[i >> kBlockShift];
    const size_t k = i & (kBlockCells - 1);
    return view(static_cast<CellTag>(b.kinds[k]), b.bits[k]);
  }
  // The cell as an owning value (a copy of its text; a NotUtf8 cell's shown text).
  Cell cell(size_t row, size_t column) const { return at(row, column).to_cell(); }

  bool holds_json() const { return json_rows_.has_value(); }
  const std::vector<Json>& json_rows() const { return *json_rows_; }
  void set_json_rows(std::vector<Json> rows) { json_rows_ = std::move(rows); }

  // Rows that are whole JSON values of their own shape (documents), each held
  // as its compact JSON text: far smaller than a DOM per row.
  bool holds_text() const { return text_rows_.has_value(); }
  const std::vector<std::string>& text_rows() const { return *text_rows_; }
  void set_text_rows(std::vector<std::string> rows) { text_rows_ = std::move(rows); }

  // The row in its JSON form: an object keyed by column name in column order,
  // a repeated name once at its first position holding the last value.
  Json row_json(size_t row, const std::vector<std::string>& columns) const;
  // The rows as a JSON array of those objects. A streaming writer gets the
  // text piece by piece, between rows.
  void write(JsonWriter& w, const std::vector<std::string>& columns) const;

  bool operator==(const Rows&) const = default;

 private:
  static constexpr size_t kBlockShift = 14;
  static constexpr size_t kBlockCells = size_t{1} << kBlockShift;
  static constexpr size_t kArenaBlock = size_t{1} << 20;

  // Cells in fixed-size blocks, so a table of unknown length grows without
  // moving what it holds.
  struct CellBlock {
    std::vector<uint8_t> kinds;
    std::vector<uint64_t> bits;
    bool operator==(const CellBlock&) const = default;
  };
  // Emptied blocks waiting to be used again. Not part of the rows' value:
  // a copy does not take them and equal rows compare equal whatever they hold.
  struct Spare {
    std::vector<CellBlock> blocks;
    std::vector<std::string> texts;
    Spare() = default;
    Spare(const Spare&) {}
    Spare(Spare&&) = default;
    Spare& operator=(const Spare&) { return *this; }
    Spare& operator=(Spare&&) = default;
    bool operator==(const Spare&) const { return true; }
  };

  void push(CellTag kind, uint64_t bits) {
    if ((cell_count_ & (kBlockCells - 1)) == 0) new_block();
    CellBlock& b = blocks_.back();
    b.kinds.push_back(static_cast<uint8_t>(kind));
    b.bits.push_back(bits);
    ++cell_count_;
  }
  void new_block();
  // A text's place in the arena: block index (high half) and offset (low
  // half) of its length, which is followed by its bytes.
  uint64_t store_text(std::string_view v);
  CellView view(CellTag kind, uint64_t bits) const {
    if (kind != CellTag::Text && kind != CellTag::Json && kind != CellTag::NotUtf8) return CellView{kind, bits, {}};
    const std::string& block = arena_[bits >> 32];
    const auto* p = reinterpret_cast<const uint8_t*>(block.data()) + (bits & 0xFFFFFFFFu);
    uint64_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t byte = *p++;
      length |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return CellView{kind, 0, std::string_view(reinterpret_cast<const char*>(p), length)};
  }
  void write_cells(JsonWriter& w, const std::vector<std::string>& columns) const;

  size_t width_ = 0;
  size_t row_count_ = 0;  // rows of a result with no columns
  size_t cell_count_ = 0;
  std::vector<CellBlock> blocks_;
  std::vector<std::string> arena_;
  size_t arena_bytes_ = 0;
  Spare spare_;
  std::optional<std::vector<Json>> json_rows_;
  std::optional<std::vector<std::string>> text_rows_;  // each a valid JSON text
};

}  // namespace kavrin
