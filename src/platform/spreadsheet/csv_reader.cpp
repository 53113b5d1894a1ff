/*
 * Turns CSV bytes, from a file or from memory, into checked records. fill() takes one buffer of up
 * to 64 KiB and hands it to parse(), a state machine that keeps its place in state_ and field_
 * between buffers and reports fields and records through a pair of callbacks. For next() these
 * build records that wait in ready_ and are checked as they are handed out; for scan() they check
 * on the spot and keep only the first record's fields. Bounds are counted while fields arrive, and
 * a failure stored in failure_ is what later calls of next() return.
 */
#include "platform/spreadsheet/csv_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/fs/file_io.hpp"

namespace kavrin::sheet {

// Both functions get the reader as an untyped pointer, the `this` that parse() and finish() pass,
// and match FieldFn and RecordFn so that fill() can choose a pair at run time. A field's bytes are
// only borrowed from the read buffer or from field_, so what is kept must be copied here.
struct CsvCallbacks {
  static void field(void* data, size_t length, void* reader) {
    auto* self = static_cast<CsvReader*>(reader);
    // Counting comes before any copy, so a record past its bounds stops growing building_ at once.
    self->count_field(length);
    if (self->limit_failure_) return;
    const std::string_view text(static_cast<const char*>(data), length);
    if (self->kept_) {
      const auto& kept = *self->kept_;
      // record_fields_ already includes this field, hence the minus one. With kept_ {1, 3} and the
      // record a,b,c,d, a and c are left out, b and d match in turn, and next_kept_ ends at 2.
      const size_t position = self->record_fields_ - 1;
      if (self->next_kept_ < kept.size() && kept[self->next_kept_] == position) {
        ++self->next_kept_;
      } else {
        // The bytes are dropped here, so bad text must be noted now; the flag travels with the
        // record to check().
        if (!text::is_valid_utf8(text)) self->building_bad_text_ = true;
        return;
      }
    }
    self->building_.emplace_back(text);
  }
  static void record(int, void* reader) {
    auto* self = static_cast<CsvReader*>(reader);
    const size_t count = self->record_fields_;
    self->record_fields_ = self->record_text_ = 0;
    self->next_kept_ = 0;
    const bool bad_text = std::exchange(self->building_bad_text_, false);
    if (self->limit_failure_) return;
    self->ready_.push_back(CsvReader::Record{std::move(self->building_), count, bad_text});
    // A moved-from vector has unspecified content, so it is emptied before the next record is
    // built.
    self->building_.clear();
  }
};

// The same checks as next() makes, without building the fields of any
// record but the first.
struct CsvScanCallbacks {
  static void field(void* data, size_t length, void* reader) {
    auto* self = static_cast<CsvReader*>(reader);
    // records_ stays 0 until the first record has passed, so that record is built in full by the
    // ordinary callback; later ones are only measured.
    if (self->records_ == 0) return CsvCallbacks::field(data, length, reader);
    self->count_field(length);
    ++self->scan_fields_;
    // Told once the record is complete, as next() would: a file that ends
    // inside the record fails for that first.
    if (!text::is_valid_utf8(std::string_view(static_cast<const char*>(data), length))) self->scan_bad_text_ = true;
  }
  static void record(int, void* reader) {
    auto* self = static_cast<CsvReader*>(reader);
    self->record_fields_ = self->record_text_ = 0;
    if (self->scan_failure_ || self->limit_failure_) return;
    if (self->records_ == 0) {
      // This call also sets width_, which the comparison for later records reads.
      if (auto checked = self->check(self->building_, self->building_.size(), false); !checked.ok()) self->scan_failure_ = checked.error();
    } else if (self->scan_bad_text_) {
      self->scan_failure_ = fmt::format("CSV error in record {}: the text is not valid UTF-8", self->records_ + 1);
    } else if (self->scan_fields_ != *self->width_) {
      self->scan_failure_ = fmt::format("CSV error in record {}: found {} fields, expected {}", self->records_ + 1,
                                        self->scan_fields_, *self->width_);
    }
    self->scan_fields_ = 0;
    self->scan_bad_text_ = false;
    if (!self->scan_failure_) ++self->records_;
  }
};

Result<char> csv_delimiter(const std::optional<std::string>& delimiter) {
  if (!delimiter || delimiter->empty()) return ',';
  // char may be signed, so the cast is what lets bytes from 0x80 up be recognised. A letter such
  // as é takes two bytes in UTF-8 and is refused by its size.
  if (delimiter->size() != 1 || static_cast<unsigned char>((*delimiter)[0]) >= 0x80) {
    return make_error(std::string(kDelimiterRefusedText));
  }
  return (*delimiter)[0];
}

CsvReader::CsvReader() = default;

void CsvReader::count_field(size_t length) {
  if (limit_failure_) return;
  // Records handed out, plus those waiting in ready_, plus the one being read: with 10 taken and 3
  // waiting, the message names record 14.
  const uint64_t number = records_ + ready_.size() + 1;
  if (++record_fields_ > limits_.row_cells) {
    limit_failure_ = fmt::format("CSV error in record {}: {}", number,
                                 limit_text("the count of fields in one record", limits_.row_cells));
  } else if ((record_text_ += length) > limits_.row_text_bytes) {
    limit_failure_ = fmt::format("CSV error in record {}: {}", number,
                                 limit_text("the text of one record", limits_.row_text_bytes, "bytes"));
  }
}

CsvReader::~CsvReader() {
  if (file_) std::fclose(file_);
}

Result<std::unique_ptr<CsvReader>> CsvReader::open(const std::string& path, char delimiter,
                                                   const ReadLimits& limits) {
  std::unique_ptr<CsvReader> reader(new CsvReader());
  reader->limits_ = limits;
  reader->delimiter_ = delimiter;
  auto fd = files::open_regular_file(path);
  if (!fd.ok()) return make_error(fmt::format("Cannot open CSV file: {}", fd.error()));
  // On success the stream owns the descriptor and fclose() in the destructor closes both; when
  // fdopen() fails, the descriptor still has to be closed by hand.
  reader->file_ = ::fdopen(*fd, "rb");
  if (!reader->file_) {
    // Saved first, since close() may change errno.
    const int error = errno;
    ::close(*fd);
    return make_error(fmt::format("Cannot open CSV file: {}", std::strerror(error)));
  }
  return reader;
}

Result<std::unique_ptr<CsvReader>> CsvReader::from_bytes(std::string bytes, char delimiter,
                                                         const ReadLimits& limits) {
  std::unique_ptr<CsvReader> reader(new CsvReader());
  reader->limits_ = limits;
  reader->delimiter_ = delimiter;
  reader->bytes_ = std::move(bytes);
  return reader;
}

Status CsvReader::fill(bool scanning) {
  const auto on_field = scanning ? CsvScanCallbacks::field : CsvCallbacks::field;
  const auto on_record = scanning ? CsvScanCallbacks::record : CsvCallbacks::record;
  char buffer[1 << 16];
  size_t n = 0;
  if (file_) {
    n = std::fread(buffer, 1, sizeof buffer, file_);
    // A short read that brought some bytes is parsed first; an error is reported once a read gives
    // nothing.
    if (n == 0 && std::ferror(file_)) return make_error(fmt::format("Cannot read CSV file: {}", std::strerror(errno)));
  } else {
    n = std::min(sizeof buffer, bytes_.size() - bytes_offset_);
    std::memcpy(buffer, bytes_.data() + bytes_offset_, n);
    bytes_offset_ += n;
  }
  if (n == 0) {
    at_end_ = true;
    // The last record may lack a line end, so it is closed here and can still land in ready_ after
    // at_end_ is set.
    KAVRIN_CHECK(finish(on_field, on_record));
    return check_open_record();
  }
  // A byte-order mark some programs write first is no part of the first field.
  size_t skip = 0;
  if (!began_) {
    began_ = true;
    if (n >= 3 && std::memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) skip = 3;
  }
  parse(buffer + skip, n - skip, on_field, on_record);
  return check_open_record();
}

Status CsvReader::check_open_record() const {
  // The callbacks return nothing, so a bound passed inside them is noted in limit_failure_ and
  // becomes an error here, after the buffer is parsed.
  if (limit_failure_) return make_error(*limit_failure_);
  // The field still open grows across buffers until its end; the fields
  // before it in its record are counted as they end.
  if (field_open_ && field_.size() > limits_.cell_text_bytes) {
    return make_error(fmt::format("CSV error in record {}: {}", records_ + ready_.size() + 1,
                                  limit_text("one field's text", limits_.cell_text_bytes, "bytes")));
  }
  return {};
}

// The states and their order of tests are those of Python's csv module
// (default dialect, not strict): a quote opens a quoted field only at the
// field's start and is text anywhere else in an unquoted one; after a
// closing quote anything but a quote, the delimiter or a line end goes on
// as unquoted text of the same field.
void CsvReader::parse(const char* data, size_t n, FieldFn on_field, RecordFn on_record) {
  const char delimiter = delimiter_;
  size_t i = 0;
  auto line_end = [](char c) { return c == '\n' || c == '\r'; };
  // Ends the field being read: the bytes held across buffers, or `from`..`to` of this one.
  auto end_field = [&](size_t from, size_t to) {
    if (field_open_) {
      field_.append(data + from, to - from);
      on_field(field_.data(), field_.size(), this);
      field_open_ = false;
    } else {
      // A field that lies wholly in this buffer goes out without passing through field_. The cast
      // only fits the callback's type; the callbacks do not write to the bytes.
      on_field(const_cast<char*>(data + from), to - from, this);
    }
  };
  while (i < n) {
    switch (state_) {
      // The LF of a CR LF is skipped here as an empty line, even when the pair is split between
      // two buffers.
      case State::RecordStart:
        while (i < n && line_end(data[i])) ++i;  // empty lines are skipped
        if (i < n) state_ = State::FieldStart;
        break;
      case State::FieldStart:
        if (line_end(data[i])) {  // after a delimiter: one more empty field
          on_field(nullptr, 0, this);
          on_record(data[i], this);
          state_ = State::RecordStart;
        } else if (data[i] == '"') {
          field_.clear();
          field_open_ = true;
          state_ = State::Quoted;
        } else if (data[i] == delimiter) {
          on_field(nullptr, 0, this);
        } else {
          state_ = State::Unquoted;
          break;  // the byte is the field's first
        }
        ++i;
        break;
      case State::Unquoted: {
        size_t j = i;
        while (j < n && data[j] != delimiter && !line_end(data[j])) ++j;
        if (j == n) {
          // The field goes on in the next buffer.
          if (!field_open_) field_.clear();
          field_.append(data + i, j - i);
          field_open_ = true;
          i = n;
          break;
        }
        // When the previous buffer ended just before this delimiter or line end, j equals i and
        // only the bytes held in field_ go out.
        end_field(i, j);
        if (line_end(data[j])) {
          on_record(data[j], this);
          state_ = State::RecordStart;
        } else {
          state_ = State::FieldStart;
        }
        i = j + 1;
        break;
      }
      case State::Quoted: {
        // Only a quote matters in this state; delimiters and line ends before it are copied as
        // text.
        const char* quote = static_cast<const char*>(std::memchr(data + i, '"', n - i));
        const size_t j = quote ? static_cast<size_t>(quote - data) : n;
        field_.append(data + i, j - i);
        if (quote) state_ = State::QuoteSeen;
        i = quote ? j + 1 : n;
        break;
      }
      // The quote just read either closed the field or is the first of a doubled pair, and the
      // next byte decides, even if it comes in the next buffer. So "a""b" gives a"b, and "ab"c
      // gives abc.
      case State::QuoteSeen:
        if (data[i] == '"') {
          field_.push_back('"');
          state_ = State::Quoted;
        } else if (data[i] == delimiter || line_end(data[i])) {
          end_field(i, i);
          if (data[i] == delimiter) {
            state_ = State::FieldStart;
          } else {
            on_record(data[i], this);
            state_ = State::RecordStart;
          }
        } else {
          state_ = State::Unquoted;  // field_ holds its start
          break;
        }
        ++i;
        break;
    }
  }
}

// Input ending in `a,b` stops in Unquoted, `a,` in FieldStart and `"a"` in QuoteSeen, and each
// still gives its record. Input that is empty or ends with a line end stops in RecordStart and
// adds none.
Status CsvReader::finish(FieldFn on_field, RecordFn on_record) {
  switch (state_) {
    case State::Quoted:
      return make_error(fmt::format("CSV error in record {}: a quoted field is not closed", records_ + ready_.size() + 1));
    case State::FieldStart:  // after a delimiter: one more empty field
      on_field(nullptr, 0, this);
      // The -1 stands where parse() passes the line-end character; neither record callback reads
      // it.
      on_record(-1, this);
      break;
    case State::Unquoted:
    case State::QuoteSeen:
      if (!field_open_) field_.clear();
      on_field(field_.data(), field_.size(), this);
      on_record(-1, this);
      break;
    case State::RecordStart:
      break;
  }
  field_open_ = false;
  state_ = State::RecordStart;
  return {};
}

// Text is tested before width, the same order as in CsvScanCallbacks::record, so a record with
// both faults gets the same message either way. `count` includes the fields left out by
// keep_only(), so leaving some out does not upset the width test.
Status CsvReader::check(const std::vector<std::string>& fields, size_t count, bool bad_text) {
  const uint64_t number = records_ + 1;
  for (const auto& field : fields) bad_text = bad_text || !text::is_valid_utf8(field);
  if (bad_text) return make_error(fmt::format("CSV error in record {}: the text is not valid UTF-8", number));
  if (!width_) width_ = count;
  if (count != *width_) {
    return make_error(fmt::format("CSV error in record {}: found {} fields, expected {}", number, count, *width_));
  }
  return {};
}

// The choice is applied while fields are parsed, so it belongs before the first next(): one buffer
// can put many records into ready_. An empty list keeps no field, while an unset kept_ keeps them
// all.
void CsvReader::keep_only(std::vector<size_t> positions) { kept_ = std::move(positions); }

Result<bool> CsvReader::next(std::vector<std::string>& fields) {
  if (failure_) return make_error(*failure_);
  // One buffer may complete many records, or none when a record is longer than the buffer, hence
  // the loop.
  while (ready_.empty() && !at_end_) {
    if (auto status = fill(); !status.ok()) {
      failure_ = status.error();
      return std::move(status).take_error();
    }
  }
  if (ready_.empty()) return false;
  Record record = std::move(ready_.front());
  ready_.pop_front();
  auto status = check(record.fields, record.count, record.bad_text);
  fields = std::move(record.fields);
  if (!status.ok()) {
    failure_ = status.error();
    return std::move(status).take_error();
  }
  // Raised only after check(), which names the record as records_ + 1.
  ++records_;
  return true;
}

Result<uint64_t> CsvReader::scan(std::vector<std::string>& first, std::stop_token stop) {
  if (records_ > 0 || !ready_.empty()) return make_error("CSV error: the scan must come before any record is read");
  while (!at_end_) {
    if (stop.stop_requested()) return make_error(std::string(kReadingStoppedText));
    if (auto filled = fill(true); !filled.ok()) {
      failure_ = filled.error();
      return std::move(filled).take_error();
    }
    if (scan_failure_) {
      failure_ = scan_failure_;
      return make_error(*scan_failure_);
    }
  }
  if (records_ > 0) first = std::move(building_);
  building_.clear();
  // The input is spent by now and ready_ is empty, so a next() after a full scan returns false.
  return records_;
}

}  // namespace kavrin::sheet
