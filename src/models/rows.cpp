/*
 * Stores a result's cells and turns them into JSON. Rows are held in one of three forms: JSON
 * values, JSON texts, or cells in blocks whose texts lie in an arena. Cells are pushed one after
 * another without names, and row_members later matches them to columns, so row_json and
 * write_cells treat repeated names alike. clear() keeps used blocks as spares, which new_block and
 * store_text take before they allocate.
 */
#include "models/rows.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "models/json_text.hpp"

namespace kavrin {

// Texts are copied, so the Cell does not depend on the storage behind the view. NotUtf8 becomes an
// ordinary string holding the placeholder, and the result can no longer be told from real text.
Cell CellView::to_cell() const {
  switch (kind) {
    case CellTag::Null: return Cell{};
    case CellTag::Bool: return Cell(boolean());
    case CellTag::Int: return Cell(integer());
    case CellTag::UInt: return Cell(unsigned_integer());
    case CellTag::Double: return Cell(real());
    case CellTag::Text: return Cell(std::string(text));
    case CellTag::Json: return Cell(RawJson{std::string(text)});
    case CellTag::NotUtf8: return Cell(std::string(kNotUtf8Shown));
  }
  return Cell{};
}

namespace {

// Text that does not parse is kept as a JSON string of itself, so the caller gets a value and
// never an error.
Json raw_json_value(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(parsed).value() : Json(std::string(text));
}

}  // namespace

Json cell_to_json(const Cell& c) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(bool v) const { return v; }
    Json operator()(int64_t v) const { return v; }
    Json operator()(uint64_t v) const { return v; }
    // JSON has no NaN or infinity, so both become null.
    Json operator()(double v) const { return std::isfinite(v) ? Json(v) : Json(nullptr); }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const RawJson& v) const { return raw_json_value(v.text); }
  };
  return std::visit(Visitor{}, c);
}

Json cell_to_json(const CellView& c) {
  switch (c.kind) {
    case CellTag::Null: return nullptr;
    case CellTag::Bool: return c.boolean();
    case CellTag::Int: return c.integer();
    case CellTag::UInt: return c.unsigned_integer();
    case CellTag::Double: return std::isfinite(c.real()) ? Json(c.real()) : Json(nullptr);
    case CellTag::Text: return std::string(c.text);
    case CellTag::Json: return raw_json_value(c.text);
    case CellTag::NotUtf8: return std::string(kNotUtf8Shown);
  }
  return nullptr;
}

void write_cell(JsonWriter& w, const Cell& c) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool v) const { w.boolean(v); }
    void operator()(int64_t v) const { w.integer(v); }
    void operator()(uint64_t v) const { w.unsigned_integer(v); }
    void operator()(double v) const { w.floating(v); }
    void operator()(const std::string& v) const { w.string(v); }
    // Copied without parsing, so the text must already be one valid JSON value; cell_to_json
    // parses it instead.
    void operator()(const RawJson& v) const { w.raw(v.text); }
  };
  std::visit(Visitor{w}, c);
}

void write_cell(JsonWriter& w, const CellView& c) {
  switch (c.kind) {
    case CellTag::Null: w.null(); return;
    case CellTag::Bool: w.boolean(c.boolean()); return;
    case CellTag::Int: w.integer(c.integer()); return;
    case CellTag::UInt: w.unsigned_integer(c.unsigned_integer()); return;
    case CellTag::Double: w.floating(c.real()); return;
    case CellTag::Text: w.string(c.text); return;
    case CellTag::Json: w.raw(c.text); return;
    case CellTag::NotUtf8: w.string(kNotUtf8Shown); return;
  }
}

// The compact counterpart of write_cell, for callers that fill a buffer without a JsonWriter. The
// two must agree on every kind, or compact and indented output would differ in more than spacing.
void append_cell_json(std::string& out, const CellView& c) {
  // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
  // characters, so to_chars has room and its error code needs no check.
  char buf[24];
  switch (c.kind) {
    case CellTag::Null: out += "null"; return;
    case CellTag::Bool: out += c.boolean() ? "true" : "false"; return;
    case CellTag::Int: out.append(buf, std::to_chars(buf, buf + sizeof buf, c.integer()).ptr); return;
    case CellTag::UInt: out.append(buf, std::to_chars(buf, buf + sizeof buf, c.unsigned_integer()).ptr); return;
    case CellTag::Double: append_json_double(out, c.real()); return;
    case CellTag::Text: append_json_string(out, c.text); return;
    case CellTag::Json: out.append(c.text); return;
    case CellTag::NotUtf8: append_json_string(out, kNotUtf8Shown); return;
  }
}

void Rows::new_block() {
  // A spare was emptied by clear() but keeps its capacity, so it needs no reserve.
  if (!spare_.blocks.empty()) {
    blocks_.push_back(std::move(spare_.blocks.back()));
    spare_.blocks.pop_back();
    return;
  }
  CellBlock& b = blocks_.emplace_back();
  b.kinds.reserve(kBlockCells);
  b.bits.reserve(kBlockCells);
}

void Rows::clear() {
  for (CellBlock& b : blocks_) {
    b.kinds.clear();
    b.bits.clear();
    spare_.blocks.push_back(std::move(b));
  }
  // Only blocks of the usual size are kept: a long text's own block would
  // hold its memory for every piece after it.
  for (std::string& t : arena_) {
    if (t.capacity() != kArenaBlock) continue;
    t.clear();
    spare_.texts.push_back(std::move(t));
  }
  blocks_.clear();
  arena_.clear();
  arena_bytes_ = 0;
  cell_count_ = 0;
  row_count_ = 0;
  json_rows_.reset();
  text_rows_.reset();
}

// Stores the length as a varint, then the bytes, and returns where they start: block index in the
// high 32 bits, offset in the low 32. Block 2 at offset 100 gives (2 << 32) | 100 = 8589934692. A
// length of 300 is written as 0xAC 0x02.
uint64_t Rows::store_text(std::string_view v) {
  constexpr size_t kLengthBytes = 10;  // the longest 64-bit varint
  const size_t need = v.size() + kLengthBytes;
  // Room is asked for the longest possible varint, so the appends below never reallocate the block
  // and its earlier bytes stay where they are.
  if (arena_.empty() || arena_.back().capacity() - arena_.back().size() < need) {
    // A long text gets a block of its own size; the open block stays open
    // only while the next text fits.
    if (need <= kArenaBlock && !spare_.texts.empty()) {
      arena_.push_back(std::move(spare_.texts.back()));
      spare_.texts.pop_back();
    } else {
      arena_.emplace_back().reserve(std::max(kArenaBlock, need));
    }
    // Counts the capacity taken, not the bytes used.
    arena_bytes_ += arena_.back().capacity();
  }
  std::string& block = arena_.back();
  const uint64_t place = (static_cast<uint64_t>(arena_.size() - 1) << 32) | block.size();
  char bytes[kLengthBytes];
  size_t n = 0;
  uint64_t length = v.size();
  // Runs at least once, so an empty text still gets its one length byte, 0.
  do {
    const auto byte = static_cast<uint8_t>(length & 0x7F);
    length >>= 7;
    bytes[n++] = static_cast<char>(length != 0 ? byte | 0x80 : byte);
  } while (length != 0);
  block.append(bytes, n);
  block.append(v);
  return place;
}

void Rows::push_cell(const Cell& c) {
  struct Visitor {
    Rows& r;
    void operator()(std::monostate) const { r.push_null(); }
    void operator()(bool v) const { r.push_bool(v); }
    void operator()(int64_t v) const { r.push_int(v); }
    void operator()(uint64_t v) const { r.push_uint(v); }
    void operator()(double v) const { r.push_double(v); }
    void operator()(const std::string& v) const { r.push_text(v); }
    void operator()(const RawJson& v) const { r.push_json(v.text); }
  };
  std::visit(Visitor{*this}, c);
}

void Rows::add_row(const std::vector<Cell>& row) {
  // A row without columns pushes no cell that could show it exists, so it is counted by hand.
  if (width_ == 0) {
    ++row_count_;
    return;
  }
  // The size of `row` is not compared with width_, so the caller must pass exactly width_ cells
  // for the rows to stay aligned.
  for (const auto& c : row) push_cell(c);
}

// A repeated name keeps its first position but takes its last value, as assigning to an object
// twice would. Columns id, name, id with width 3 give (0,2), (1,1). Columns beyond the width, or
// cells beyond the names, are left out.
std::vector<std::pair<size_t, size_t>> row_members(const std::vector<std::string>& columns, size_t width) {
  std::vector<std::pair<size_t, size_t>> layout;  // (name index, value index)
  size_t n = std::min(columns.size(), width);
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // layout.size() is the index the new entry is about to get, so a later repeat can find that
    // entry and redirect it.
    auto [it, inserted] = position.emplace(columns[i], layout.size());
    if (inserted) {
      layout.emplace_back(i, i);
    } else {
      layout[it->second].second = i;
    }
  }
  return layout;
}

Json Rows::row_json(size_t row, const std::vector<std::string>& columns) const {
  // Rows held as JSON or text carry their own keys, so `columns` is ignored for them. For cells
  // the layout is worked out anew on each call.
  if (json_rows_) return (*json_rows_)[row];
  if (text_rows_) return raw_json_value((*text_rows_)[row]);
  Json obj = Json::object();
  for (auto [name, value] : row_members(columns, width_)) obj[columns[name]] = cell_to_json(at(row, value));
  return obj;
}

void Rows::write_cells(JsonWriter& w, const std::vector<std::string>& columns) const {
  const auto layout = row_members(columns, width_);
  const size_t rows = size();
  // Indented output needs the writer's own layout, so it goes through key and value calls; the
  // faster path below writes compact text only.
  if (!w.compact()) {
    for (size_t r = 0; r < rows; ++r) {
      w.begin_object();
      for (auto [name, value] : layout) {
        w.key(columns[name]);
        write_cell(w, at(r, value));
      }
      w.end_object();
    }
    return;
  }
  // Each member's opening text, escaped once: `{"id":` for the first, `,"name":` for the others.
  std::vector<std::string> openings;
  openings.reserve(layout.size());
  for (size_t m = 0; m < layout.size(); ++m) {
    std::string k(m == 0 ? "{" : ",");
    append_json_string(k, columns[layout[m].first]);
    k.push_back(':');
    openings.push_back(std::move(k));
  }
  auto write_row = [&](std::string& out, size_t r) {
    // The opening brace is normally part of the first member's text; with no members it is added
    // here, giving {}.
    if (layout.empty()) out.push_back('{');
    for (size_t m = 0; m < layout.size(); ++m) {
      out.append(openings[m]);
      append_cell_json(out, at(r, layout[m].second));
    }
    out.push_back('}');
  };
  std::string& out = w.buffer();
  // Written whole, a large result's text is reserved at once from rows
  // sampled across it: growing a string of hundreds of megabytes by doubling
  // would touch up to twice the memory and copy it all along the way.
  constexpr size_t kSamples = 512;
  // Above 4096 rows, 512 evenly spaced ones are written to a scratch string. For 10000 rows the
  // step is 19 and the last sample is row 9709.
  if (!w.streaming() && rows > 8 * kSamples) {
    std::string sample;
    for (size_t i = 0; i < kSamples; ++i) write_row(sample, i * (rows / kSamples));
    const size_t per_row = sample.size() / kSamples + 1;  // + the comma
    const size_t estimate = per_row * rows;
    // The extra 1/32 allows for rows longer than the sampled average: an estimate of 1000000 bytes
    // reserves 31250 + 64 more. A low guess costs only a further reallocation.
    out.reserve(out.size() + estimate + estimate / 32 + 64);
  }
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out.push_back(',');
    write_row(out, r);
    if (w.streaming()) {
      w.flush_piece();
      if (w.stopped()) break;
    }
  }
  // The rows and commas went straight into the buffer, so the writer has to be told how many
  // values its open array gained.
  w.appended_values(rows);
}

void Rows::write(JsonWriter& w, const std::vector<std::string>& columns) const {
  w.begin_array();
  if (json_rows_) {
    for (const auto& r : *json_rows_) {
      w.value(r);
      w.flush_piece();
    }
  } else if (text_rows_) {
    // A streaming writer hands its buffer on in pieces, so reserving the whole total would be
    // wasted there.
    if (!w.streaming()) {
      size_t total = text_rows_->size();  // the commas
      for (const auto& r : *text_rows_) total += r.size();
      w.reserve(w.str().size() + total + 64);
    }
    for (const auto& r : *text_rows_) {
      w.raw(r);
      w.flush_piece();
    }
  } else {
    write_cells(w, columns);
  }
  w.end_array();
}

}  // namespace kavrin
