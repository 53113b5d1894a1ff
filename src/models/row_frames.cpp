#include "models/row_frames.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <unordered_map>

#include "models/json_text.hpp"

namespace kavrin {
namespace {

char* put_u32(char* out, uint32_t n) {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<char>((n >> shift) & 0xFF);
  return out;
}

void append_u32(std::string& out, uint32_t n) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(put_u32(bytes, n) - bytes));
}

// The longest 64-bit varint.
constexpr size_t kVarintBytes = 10;

// Writes `n` as a varint at `out`; answers the end.
char* put_varint(char* out, uint64_t n) {
  while (n >= 0x80) {
    *out++ = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  *out++ = static_cast<char>(n);
  return out;
}

void append_varint(std::string& out, uint64_t n) {
  char bytes[kVarintBytes];
  out.append(bytes, static_cast<size_t>(put_varint(bytes, n) - bytes));
}

// The symbols of a Digits cell, by their 4-bit codes: what numbers, dates and
// times are written with.
constexpr std::string_view kDigitSymbols = "0123456789-: .+T";

constexpr std::array<int8_t, 256> digit_codes() {
  std::array<int8_t, 256> codes{};
  codes.fill(-1);
  for (size_t i = 0; i < kDigitSymbols.size(); ++i) codes[static_cast<uint8_t>(kDigitSymbols[i])] = static_cast<int8_t>(i);
  return codes;
}
constexpr std::array<int8_t, 256> kDigitCodes = digit_codes();

// Longer texts go as texts: the page keeps a cell's length and form in 32 bits.
constexpr size_t kMostDigits = size_t{1} << 20;

// Appends `text` two symbols to a byte (the first in the high half) when it
// has at least two and only those symbols; false, with `out` as it was, when not.
bool append_digits(std::string& out, std::string_view text) {
  if (text.size() < 2 || text.size() > kMostDigits) return false;
  // Looked at whole first: most texts fail at their first symbol, and a
  // text that fails later costs no write.
  for (const char c : text) {
    if (kDigitCodes[static_cast<uint8_t>(c)] < 0) return false;
  }
  const size_t pairs = text.size() / 2;
  const size_t start = out.size();
  out.resize(start + (text.size() + 1) / 2);
  char* packed = out.data() + start;
  const auto code = [&](size_t i) { return static_cast<uint8_t>(kDigitCodes[static_cast<uint8_t>(text[i])]); };
  for (size_t k = 0; k < pairs; ++k) packed[k] = static_cast<char>((code(2 * k) << 4) | code(2 * k + 1));
  if (text.size() % 2 != 0) packed[pairs] = static_cast<char>(code(text.size() - 1) << 4);
  return true;
}

// Spans of a valid JSON text: where the string or value that starts at `p` ends.
size_t frame_string_end(std::string_view t, size_t p) {
  for (size_t q = p + 1; q < t.size(); ++q) {
    if (t[q] == '\\') {
      ++q;
    } else if (t[q] == '"') {
      return q + 1;
    }
  }
  return t.size();
}

bool frame_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

size_t frame_value_end(std::string_view t, size_t p) {
  if (p >= t.size()) return t.size();
  const char c = t[p];
  if (c == '"') return frame_string_end(t, p);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (p < t.size()) {
      const char d = t[p];
      if (d == '"') {
        p = frame_string_end(t, p);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    return t.size();
  }
  while (p < t.size() && t[p] != ',' && t[p] != '}' && t[p] != ']' && !frame_space(t[p])) ++p;
  return p;
}

size_t frame_skip_space(std::string_view t, size_t p) {
  while (p < t.size() && frame_space(t[p])) ++p;
  return p;
}

// The name of a member key written as a JSON string literal.
std::string key_name(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto parsed = parse_json(quoted);
  return parsed.ok() && parsed->is_string() ? parsed->get<std::string>() : std::string();
}

// Where each column's cell comes from: the column whose value the row's
// member holds, or none for a later column of a repeated name.
constexpr size_t kNoCell = std::numeric_limits<size_t>::max();

std::vector<size_t> cell_sources(const std::vector<std::string>& columns, size_t width) {
  std::vector<size_t> sources(columns.size(), kNoCell);
  for (auto [name, value] : row_members(columns, width)) sources[name] = value;
  return sources;
}

}  // namespace

RowFrameWriter::RowFrameWriter(JsonWriter::Sink sink, size_t piece_bytes)
    : sink_(std::move(sink)), piece_bytes_(piece_bytes) {}

void RowFrameWriter::send(char kind, std::initializer_list<std::string_view> payload) {
  if (stopped_) return;
  size_t total = 0;
  for (auto part : payload) total += part.size();
  frame_.clear();
  frame_.reserve(kRowFramesMagic.size() + 5 + total);
  if (!started_) {
    frame_.append(kRowFramesMagic);
    started_ = true;
  }
  const auto size = static_cast<uint32_t>(total);
  frame_.push_back(kind);
  for (int shift = 0; shift < 32; shift += 8) frame_.push_back(static_cast<char>((size >> shift) & 0xFF));
  for (auto part : payload) frame_.append(part);
  // One write a frame: a reader hears of each piece it is given, and tiny
  // pieces would cost it more than the copy.
  if (!sink_(frame_)) stopped_ = true;
}

void RowFrameWriter::head(const std::vector<std::string>& columns, const std::vector<std::string>& column_types) {
  JsonWriter w(JsonWriter::Style::Compact);
  w.begin_object();
  w.key("columns");
  Codec<std::vector<std::string>>::write(w, columns);
  w.key("columnTypes");
  Codec<std::vector<std::string>>::write(w, column_types);
  w.end_object();
  send('h', {w.str()});
}

void RowFrameWriter::begin_row() {
  char bytes[8];
  put_u32(put_u32(bytes, static_cast<uint32_t>(lengths_.size())), static_cast<uint32_t>(cells_.size()));
  starts_.append(bytes, sizeof bytes);
}

void RowFrameWriter::cell_length(size_t n, CellForm form) { append_varint(lengths_, 4 * n + static_cast<uint8_t>(form)); }

void RowFrameWriter::rows(const Rows& rows, const std::vector<std::string>& columns) {
  const size_t count = rows.size();
  const size_t width = columns.size();
  auto end_row = [&] {
    ++frame_rows_;
    if (starts_.size() + lengths_.size() + cells_.size() >= piece_bytes_) flush();
  };
  if (rows.holds_json() || rows.holds_text()) {
    // Rows held as objects: each column's cell is the value of its name's
    // member, the last one where a document repeats a key.
    std::unordered_map<std::string, size_t> slot_of;
    for (size_t c = 0; c < width; ++c) slot_of.emplace(columns[c], c);
    std::vector<std::optional<std::string>> cells(width);
    for (size_t r = 0; r < count && !stopped_; ++r) {
      begin_row();
      for (auto& c : cells) c.reset();
      if (rows.holds_json()) {
        const Json& row = rows.json_rows()[r];
        if (row.is_object()) {
          for (auto it = row.begin(); it != row.end(); ++it) {
            auto slot = slot_of.find(it.key());
            if (slot == slot_of.end()) continue;
            JsonWriter value_text(JsonWriter::Style::Compact);
            value_text.value(it.value());
            cells[slot->second] = value_text.str();
          }
        }
      } else {
        const std::string_view t = rows.text_rows()[r];
        size_t p = frame_skip_space(t, 0);
        if (p < t.size() && t[p] == '{') {
          p = frame_skip_space(t, p + 1);
          while (p < t.size() && t[p] == '"') {
            const size_t key_end = frame_string_end(t, p);
            const std::string name = key_name(t.substr(p, key_end - p));
            p = frame_skip_space(t, key_end);
            if (p >= t.size() || t[p] != ':') break;
            p = frame_skip_space(t, p + 1);
            const size_t end = frame_value_end(t, p);
            if (auto slot = slot_of.find(name); slot != slot_of.end()) cells[slot->second] = std::string(t.substr(p, end - p));
            p = frame_skip_space(t, end);
            if (p < t.size() && t[p] == ',') p = frame_skip_space(t, p + 1);
          }
        }
      }
      for (const auto& c : cells) {
        cell_length(c ? c->size() : 0);
        if (c) cells_.append(*c);
      }
      end_row();
    }
    return;
  }
  const std::vector<size_t> sources = cell_sources(columns, rows.width());
  // A row's lengths are written here and appended at once.
  std::vector<char> row_lengths(width * kVarintBytes);
  for (size_t r = 0; r < count && !stopped_; ++r) {
    begin_row();
    char* lengths = row_lengths.data();
    const auto length = [&](size_t n, CellForm form) {
      lengths = put_varint(lengths, 4 * n + static_cast<uint8_t>(form));
    };
    for (size_t c = 0; c < width; ++c) {
      if (sources[c] == kNoCell) {
        length(0, CellForm::Json);
        continue;
      }
      const CellView cell = rows.at(r, sources[c]);
      if (cell.kind == CellTag::Text || cell.kind == CellTag::NotUtf8) {
        const std::string_view text = cell.kind == CellTag::Text ? cell.text : kNotUtf8Shown;
        if (append_digits(cells_, text)) {
          length(text.size(), CellForm::Digits);
          continue;
        }
        cells_.append(text);
        length(text.size(), CellForm::Text);
        continue;
      }
      const size_t before = cells_.size();
      if (cell.kind == CellTag::Int) {
        const int64_t v = cell.integer();
        append_varint(cells_, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
        length(cells_.size() - before, CellForm::Integer);
        continue;
      }
      append_cell_json(cells_, cell);
      length(cells_.size() - before, CellForm::Json);
    }
    lengths_.append(row_lengths.data(), static_cast<size_t>(lengths - row_lengths.data()));
    end_row();
  }
}

void RowFrameWriter::flush() {
  if (frame_rows_ == 0 || stopped_) return;
  if (8 + starts_.size() + lengths_.size() + cells_.size() > std::numeric_limits<uint32_t>::max()) {
    failure("A row is too large to be shown");
    return;
  }
  std::string counts;
  append_u32(counts, static_cast<uint32_t>(frame_rows_));
  append_u32(counts, static_cast<uint32_t>(lengths_.size()));
  send('r', {counts, starts_, lengths_, cells_});
  frame_rows_ = 0;
  starts_.clear();
  lengths_.clear();
  cells_.clear();
}

void RowFrameWriter::tail(const QueryResult& rest) {
  flush();
  JsonWriter w(JsonWriter::Style::Compact);
  w.begin_object();
  write_result_tail(w, rest);
  w.end_object();
  send('t', {w.str()});
  stopped_ = true;
}

void RowFrameWriter::failure(std::string_view text) {
  starts_.clear();
  lengths_.clear();
  cells_.clear();
  frame_rows_ = 0;
  send('e', {text});
  stopped_ = true;
}

void write_row_frames(RowFrameWriter& out, const QueryResult& result) {
  out.head(result.columns, result.column_types);
  out.rows(result.rows, result.columns);
  out.tail(result);
}

void write_result_tail(JsonWriter& w, const QueryResult& rest) {
  w.key("affectedRows");
  Codec<uint64_t>::write(w, rest.affected_rows);
  w.key("executionTimeMs");
  Codec<Millis128>::write(w, rest.execution_time_ms);
  w.key("primaryKeys");
  Codec<std::vector<std::string>>::write(w, rest.primary_keys);
  w.key("tableName");
  Codec<OptText>::write(w, rest.table_name);
  if (rest.messages) {
    w.key("messages");
    Codec<std::vector<std::string>>::write(w, *rest.messages);
  }
}

}  // namespace kavrin
