/*
 * Turns a workbook's sheet names and the cells of one sheet into a stream of tagged records, and
 * such a stream back into calls to handlers. The writing side sends the names first, then the
 * cells, then a closing done or error record. The reading side accepts pieces cut at any byte,
 * holds back an unfinished record until more arrives, and checks limits, cell order and UTF-8
 * before a handler sees a value. Numbers travel in the machine's own byte order, so both ends must
 * share it.
 */
#include "platform/spreadsheet/xls_records.hpp"

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/spreadsheet/workbook.hpp"

namespace kavrin::sheet {
namespace {

// Record tags.
constexpr char kSheetName = 'S';
constexpr char kCell = 'C';
constexpr char kDone = 'D';
constexpr char kError = 'E';

// Cell kinds, as the variant's alternatives.
enum class Kind : uint8_t { kInteger = 0, kNumber, kText, kBool, kDate, kIso, kErrorCode };

// Sheet names and error texts are short; a cell's text is bounded as XLS
// bounds it (32,767 characters), with room for 4-byte UTF-8.
constexpr uint32_t kMaxNameBytes = 4096;
constexpr uint32_t kMaxTextBytes = 32767 * 4;
// The child refuses a workbook of more sheets; a child that sends more is broken.
constexpr size_t kMaxSheets = ReadLimits{}.sheets;

// Appends the raw bytes of `value`. The reader must take the same type back, as nothing in the
// stream tells the width.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// A four-byte length, then the bytes without a NUL: "abc" takes 7 bytes, an empty text 4.
void put_text(std::string& out, std::string_view text) {
  put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Gathers records in a buffer and passes them on in larger pieces. The destructor sends what is
// left.
class RecordWriter final : public CellSink {
 public:
  explicit RecordWriter(const RecordOut& out) : out_(out) {}
  ~RecordWriter() override { flush(); }

  void sheet_name(std::string_view name) {
    buffer_ += kSheetName;
    put_text(buffer_, name);
  }
  void done() {
    buffer_ += kDone;
    flush();
  }
  void error(std::string_view message) {
    buffer_ += kError;
    // Cut to the length the reader accepts, since a longer text would be refused as garbage. The
    // cut can split a UTF-8 character, which the reader repairs.
    put_text(buffer_, message.substr(0, kMaxNameBytes));
    flush();
  }

  // Tag, row and column come first, then a kind byte and the value: an integer cell is 1 + 4 + 4 +
  // 1 + 8 = 18 bytes. It returns true throughout, so the scan feeding it is not stopped from here.
  bool cell(uint32_t row, uint32_t column, Cell value) override {
    buffer_ += kCell;
    put(buffer_, row);
    put(buffer_, column);
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Empty>) {
            // Takes back the tag, row and column written above, 1 + 4 + 4 bytes. This must change
            // along with that prefix.
            buffer_.resize(buffer_.size() - 9);  // an empty cell is not sent
          } else if constexpr (std::is_same_v<T, int64_t>) {
            buffer_ += static_cast<char>(Kind::kInteger);
            put(buffer_, v);
          } else if constexpr (std::is_same_v<T, double>) {
            buffer_ += static_cast<char>(Kind::kNumber);
            put(buffer_, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            buffer_ += static_cast<char>(Kind::kText);
            put_text(buffer_, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            buffer_ += static_cast<char>(Kind::kBool);
            buffer_ += static_cast<char>(v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, DateSerial>) {
            buffer_ += static_cast<char>(Kind::kDate);
            put(buffer_, v.serial);
            buffer_ += static_cast<char>(v.shape);
            buffer_ += static_cast<char>(v.is_1904 ? 1 : 0);
          } else if constexpr (std::is_same_v<T, IsoText>) {
            buffer_ += static_cast<char>(Kind::kIso);
            put_text(buffer_, v.text);
          } else {
            // A new alternative in the cell variant fails to compile here until it gets a branch
            // of its own.
            static_assert(std::is_same_v<T, ErrorCode>);
            buffer_ += static_cast<char>(Kind::kErrorCode);
            put_text(buffer_, v.code);
          }
        },
        value);
    // Checked after the whole cell is appended, so a piece may exceed 64 KiB by part of a record.
    if (buffer_.size() >= 65536) flush();
    return true;
  }

 private:
  void flush() {
    if (!buffer_.empty()) out_(buffer_);
    buffer_.clear();
  }
  // A reference: the callback must outlive the writer, whose destructor may still call it.
  const RecordOut& out_;
  std::string buffer_;
};

// Reads fixed-size values off the front of `bytes`; none while too short.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  bool take(T& value) {
    // `at_` does not pass the end, so the subtraction cannot wrap. A failed take leaves the
    // position as it was.
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  // Length-prefixed text. `too_long` is set when the length breaks `cap`.
  bool take_text(std::string& text, uint32_t cap, bool& too_long) {
    uint32_t size = 0;
    if (!take(size)) return false;
    // Tested before asking whether the bytes are there, so an oversized length is refused at once
    // instead of piling up input.
    if (size > cap) {
      too_long = true;
      return false;
    }
    if (bytes_.size() - at_ < size) return false;
    text.assign(bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  size_t used() const { return at_; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace

void write_xls_records(const std::string& path, std::optional<size_t> sheet, const RecordOut& out) {
  // Declared outside the `try` so that the handler below can still send an error through it.
  RecordWriter writer(out);
  try {
    auto book = open_xls_in_process(path);
    if (!book.ok()) return writer.error(book.error());
    const auto& names = (*book)->sheet_names();
    for (const auto& name : names) writer.sheet_name(name);
    if (sheet) {
      // Sheets are numbered from 0 in the argument and from 1 in the message. The names have
      // already been sent by then.
      if (*sheet >= names.size()) return writer.error(fmt::format("Worksheet number {} not found", *sheet + 1));
      // Cells sent before a failure are not withdrawn; the error record simply follows them.
      if (auto status = (*book)->scan_sheet(names[*sheet], writer); !status.ok()) return writer.error(status.error());
    }
    writer.done();
  } catch (const std::bad_alloc&) {
    // Unwinding has destroyed the workbook by now, so its memory is free again when this record is
    // built.
    writer.error("Cannot open workbook: it needs more memory than its reader may use");
  }
}

// Returns false once the input is garbage or a handler has stopped, and the caller should then
// send no more. After a proper end it still returns true, as long as no further bytes come.
bool XlsRecordReader::feed(std::string_view bytes) {
  if (garbage_ || stopped_) return false;
  if (ended_) {
    if (!bytes.empty()) garbage_ = "output after its end";
    return !garbage_;
  }
  pending_.append(bytes);
  while (!ended_ && !garbage_ && !stopped_ && take_record()) {
  }
  // Whole records are removed in one go after the loop; erasing after each would shift the rest of
  // the buffer every time.
  pending_.erase(0, start_);
  start_ = 0;
  // Catches bytes that arrived in the same piece as the closing record.
  if (ended_ && !pending_.empty()) garbage_ = "output after its end";
  return !garbage_ && !stopped_;
}

// Takes one whole record off the front of the pending bytes; false when
// they hold no whole record yet, or on garbage or a stop.
bool XlsRecordReader::take_record() {
  if (start_ >= pending_.size()) return false;
  const char tag = pending_[start_];
  Cursor cursor(std::string_view(pending_).substr(start_ + 1));
  bool too_long = false;
  // `start_` moves here and nowhere else in this function. If 10 bytes of an 18-byte cell have
  // arrived, nothing is consumed and the next feed parses it again from its tag.
  auto consume = [&] { start_ += 1 + cursor.used(); };
  auto bad = [&](std::string why) {
    garbage_ = std::move(why);
    return false;
  };
  switch (tag) {
    case kSheetName: {
      std::string name;
      // A failed take has two meanings: a broken limit is garbage, while missing bytes just mean
      // waiting for more.
      if (!cursor.take_text(name, kMaxNameBytes, too_long)) return too_long ? bad("a sheet name too long") : false;
      if (last_cell_) return bad("a sheet name after the cells");
      if (++sheet_names_ > kMaxSheets) return bad("too many sheets");
      if (!text::is_valid_utf8(name)) return bad("a sheet name that is not UTF-8");
      consume();
      if (handlers_.sheet_name) handlers_.sheet_name(std::move(name));
      return true;
    }
    case kCell: {
      uint32_t row = 0, column = 0;
      uint8_t kind = 0;
      if (!cursor.take(row) || !cursor.take(column) || !cursor.take(kind)) return false;
      if (row >= kMaxRows || column >= kMaxColumns) return bad("a cell outside the sheet's limits");
      // Order is strict, so duplicates are refused too: after (2, 5), both (2, 5) and (2, 3) are
      // garbage, while (3, 0) is accepted.
      if (last_cell_ && std::pair(row, column) <= *last_cell_) return bad("cells out of order");
      std::optional<Cell> cell;
      switch (static_cast<Kind>(kind)) {
        case Kind::kInteger: {
          int64_t v = 0;
          if (!cursor.take(v)) return false;
          cell = Cell(v);
          break;
        }
        case Kind::kNumber: {
          double v = 0;
          if (!cursor.take(v)) return false;
          cell = Cell(v);
          break;
        }
        case Kind::kDate: {
          double v = 0;
          uint8_t shape = 0, is_1904 = 0;
          if (!cursor.take(v) || !cursor.take(shape) || !cursor.take(is_1904)) return false;
          // Checked before the cast, so a shape above `Elapsed` does not become an enum value.
          if (shape > static_cast<uint8_t>(DateShape::Elapsed) || is_1904 > 1) return bad("a malformed date cell");
          cell = Cell(DateSerial{v, static_cast<DateShape>(shape), is_1904 == 1});
          break;
        }
        case Kind::kBool: {
          uint8_t v = 0;
          if (!cursor.take(v)) return false;
          if (v > 1) return bad("a malformed boolean cell");
          cell = Cell(v == 1);
          break;
        }
        case Kind::kText:
        case Kind::kIso:
        case Kind::kErrorCode: {
          std::string v;
          if (!cursor.take_text(v, kMaxTextBytes, too_long)) return too_long ? bad("a cell text too long") : false;
          if (!text::is_valid_utf8(v)) return bad("a cell text that is not UTF-8");
          if (static_cast<Kind>(kind) == Kind::kText) cell = Cell(std::move(v));
          else if (static_cast<Kind>(kind) == Kind::kIso) cell = Cell(IsoText{std::move(v)});
          else cell = Cell(ErrorCode{std::move(v)});
          break;
        }
        default: return bad("a cell of an unknown kind");
      }
      consume();
      last_cell_ = std::pair(row, column);
      // The record is already consumed when the handler runs. Its refusal is kept in `stopped_`,
      // apart from garbage, so that the caller can tell a wanted stop from a broken stream.
      if (handlers_.cell && !handlers_.cell(row, column, std::move(*cell))) {
        stopped_ = true;
        return false;
      }
      return true;
    }
    case kDone:
      consume();
      ended_ = true;
      // False ends the loop in `feed()`; `ended_` sets this apart from waiting for more bytes.
      return false;
    case kError: {
      std::string message;
      if (!cursor.take_text(message, kMaxNameBytes, too_long)) return too_long ? bad("an error text too long") : false;
      consume();
      // Invalid UTF-8 is replaced rather than refused, so that the message still gets through. An
      // error closes the stream just as the done record does.
      child_error_ = text::lossy_utf8(message);
      ended_ = true;
      return false;
    }
    default: return bad("an unknown record");
  }
}

}  // namespace kavrin::sheet
