#include "platform/spreadsheet/csv_reader.hpp"

#include <cerrno>
#include <cstring>

#include <csv.h>
#include <fmt/format.h>

#include "common/text.hpp"

namespace kavrin::sheet {

struct CsvCallbacks {
  static void field(void* data, size_t length, void* reader) {
    auto* self = static_cast<CsvReader*>(reader);
    self->count_field(length);
    if (!self->limit_failure_) self->building_.emplace_back(static_cast<const char*>(data), length);
  }
  static void record(int, void* reader) {
    auto* self = static_cast<CsvReader*>(reader);
    self->record_fields_ = self->record_text_ = 0;
    if (self->limit_failure_) return;
    self->ready_.push_back(std::move(self->building_));
    self->building_.clear();
  }
};

// The same checks as next() makes, without building the fields of any
// record but the first.
struct CsvScanCallbacks {
  static void field(void* data, size_t length, void* reader) {
    auto* self = static_cast<CsvReader*>(reader);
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
      if (auto checked = self->check(self->building_); !checked.ok()) self->scan_failure_ = checked.error();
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

namespace {
int no_space(unsigned char) { return 0; }
int line_end(unsigned char c) { return c == CSV_CR || c == CSV_LF; }
}  // namespace

Result<char> csv_delimiter(const std::optional<std::string>& delimiter) {
  if (!delimiter || delimiter->empty()) return ',';
  if (delimiter->size() != 1 || static_cast<unsigned char>((*delimiter)[0]) >= 0x80) {
    return make_error(std::string(kDelimiterRefusedText));
  }
  return (*delimiter)[0];
}

CsvReader::CsvReader() : parser_(std::make_unique<csv_parser>()) {}

void CsvReader::count_field(size_t length) {
  if (limit_failure_) return;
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
  csv_free(parser_.get());
  if (file_) std::fclose(file_);
}

static Status init_parser(csv_parser* parser, char delimiter) {
  // Not strict: a stray quote inside an unquoted field stays text, as office
  // programs read it. A quoted field left open is refused at the end.
  if (csv_init(parser, 0) != 0) return make_error("CSV error: out of memory");
  csv_set_delim(parser, static_cast<unsigned char>(delimiter));
  csv_set_space_func(parser, no_space);
  csv_set_term_func(parser, line_end);
  return {};
}

Result<std::unique_ptr<CsvReader>> CsvReader::open(const std::string& path, char delimiter,
                                                   const ReadLimits& limits) {
  std::unique_ptr<CsvReader> reader(new CsvReader());
  reader->limits_ = limits;
  KAVRIN_CHECK(init_parser(reader->parser_.get(), delimiter));
  reader->delimiter_ = delimiter;
  if (delimiter == '"' || delimiter == '\n' || delimiter == '\r') reader->fast_ = Fast::Off;
  reader->file_ = std::fopen(path.c_str(), "rb");
  if (!reader->file_) return make_error(fmt::format("Cannot open CSV file: {}", std::strerror(errno)));
  return reader;
}

Result<std::unique_ptr<CsvReader>> CsvReader::from_bytes(std::string bytes, char delimiter,
                                                         const ReadLimits& limits) {
  std::unique_ptr<CsvReader> reader(new CsvReader());
  reader->limits_ = limits;
  KAVRIN_CHECK(init_parser(reader->parser_.get(), delimiter));
  reader->delimiter_ = delimiter;
  if (delimiter == '"' || delimiter == '\n' || delimiter == '\r') reader->fast_ = Fast::Off;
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
    if (n == 0 && std::ferror(file_)) return make_error(fmt::format("Cannot read CSV file: {}", std::strerror(errno)));
  } else {
    n = std::min(sizeof buffer, bytes_.size() - bytes_offset_);
    std::memcpy(buffer, bytes_.data() + bytes_offset_, n);
    bytes_offset_ += n;
  }
  if (n == 0 && fast_ != Fast::Off) {
    at_end_ = true;
    KAVRIN_CHECK(fast_finish(on_field, on_record));
    return check_open_record();
  }
  if (n == 0) {
    at_end_ = true;
    // libcsv's state 2 is "inside a field"; a quoted one still open at the end
    // would otherwise swallow the rest of the file silently.
    constexpr int kFieldBegun = 2;
    if (parser_->pstate == kFieldBegun && parser_->quoted) {
      return make_error(fmt::format("CSV error in record {}: a quoted field is not closed", records_ + ready_.size() + 1));
    }
    if (csv_fini(parser_.get(), on_field, on_record, this) != 0) {
      return make_error(fmt::format("CSV error in record {}: a quoted field is not closed", records_ + ready_.size() + 1));
    }
    if (limit_failure_) return make_error(*limit_failure_);
    return {};
  }
  // A byte-order mark some programs write first is no part of the first field.
  size_t skip = 0;
  if (!began_) {
    began_ = true;
    if (n >= 3 && std::memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) skip = 3;
  }
  if (fast_ != Fast::Off) {
    KAVRIN_CHECK(fast_parse(buffer + skip, n - skip, on_field, on_record));
  } else if (csv_parse(parser_.get(), buffer + skip, n - skip, on_field, on_record, this) != n - skip) {
    return make_error(fmt::format("CSV error in record {}: {}", records_ + ready_.size() + 1,
                                  csv_strerror(csv_error(parser_.get()))));
  }
  return check_open_record();
}

Status CsvReader::check_open_record() const {
  if (limit_failure_) return make_error(*limit_failure_);
  const uint64_t number = records_ + ready_.size() + 1;
  // The field and the record still open grow across buffers until their end.
  const bool fast_field_open = fast_field_open_ || fast_ == Fast::Quoted || fast_ == Fast::QuoteSeen;
  const size_t open_field = fast_ == Fast::Off ? parser_->entry_pos : fast_field_open ? fast_field_.size() : 0;
  if (open_field > limits_.cell_text_bytes) {
    return make_error(fmt::format("CSV error in record {}: {}", number,
                                  limit_text("one field's text", limits_.cell_text_bytes, "bytes")));
  }
  if (fast_record_.size() > limits_.row_text_bytes + limits_.row_cells) {
    return make_error(fmt::format("CSV error in record {}: {}", number,
                                  limit_text("the text of one record", limits_.row_text_bytes, "bytes")));
  }
  return {};
}

Status CsvReader::fast_parse(const char* data, size_t n, FieldFn on_field, RecordFn on_record) {
  const char delimiter = delimiter_;
  size_t record_start = 0;  // where the record being read began in `data`
  size_t i = 0;
  auto line_end = [](char c) { return c == '\n' || c == '\r'; };
  while (i < n) {
    switch (fast_) {
      case Fast::RecordStart:
        while (i < n && line_end(data[i])) ++i;  // empty lines are skipped
        record_start = i;
        fast_record_.clear();
        if (i < n) fast_ = Fast::FieldStart;
        break;
      case Fast::FieldStart:
        if (data[i] == '"') {
          fast_ = Fast::Quoted;
          fast_field_.clear();
          ++i;
        } else {
          fast_ = Fast::Unquoted;
        }
        break;
      case Fast::Unquoted: {
        size_t j = i;
        while (j < n && data[j] != delimiter && !line_end(data[j]) && data[j] != '"') ++j;
        if (j == n) {
          // The field goes on in the next buffer.
          if (!fast_field_open_) fast_field_.clear();
          fast_field_.append(data + i, j - i);
          fast_field_open_ = true;
          i = n;
          break;
        }
        if (data[j] == '"') goto hand_over;
        if (fast_field_open_) {
          fast_field_.append(data + i, j - i);
          on_field(fast_field_.data(), fast_field_.size(), this);
          fast_field_open_ = false;
        } else {
          on_field(const_cast<char*>(data + i), j - i, this);
        }
        if (data[j] == delimiter) {
          fast_ = Fast::FieldStart;
        } else {
          on_record(data[j], this);
          fast_ = Fast::RecordStart;
        }
        i = j + 1;
        break;
      }
      case Fast::Quoted: {
        const char* quote = static_cast<const char*>(std::memchr(data + i, '"', n - i));
        const size_t j = quote ? static_cast<size_t>(quote - data) : n;
        fast_field_.append(data + i, j - i);
        if (quote) fast_ = Fast::QuoteSeen;
        i = quote ? j + 1 : n;
        break;
      }
      case Fast::QuoteSeen:
        if (data[i] == '"') {
          fast_field_.push_back('"');
          fast_ = Fast::Quoted;
        } else if (data[i] == delimiter || line_end(data[i])) {
          on_field(fast_field_.data(), fast_field_.size(), this);
          if (data[i] == delimiter) {
            fast_ = Fast::FieldStart;
          } else {
            on_record(data[i], this);
            fast_ = Fast::RecordStart;
          }
        } else {
          goto hand_over;
        }
        ++i;
        break;
      case Fast::Off:
        break;
    }
  }
  if (fast_ != Fast::RecordStart) fast_record_.append(data + record_start, n - record_start);
  return {};

hand_over:
  // What the record had given so far is dropped; libcsv reads it again whole.
  fast_ = Fast::Off;
  fast_field_open_ = false;
  // While scanning, building_ keeps the first record once it is complete.
  if (on_field != CsvScanCallbacks::field || records_ == 0) building_.clear();
  record_fields_ = record_text_ = 0;
  scan_fields_ = 0;
  scan_bad_text_ = false;
  fast_record_.append(data + record_start, n - record_start);
  const std::string rest = std::move(fast_record_);
  fast_record_.clear();
  if (csv_parse(parser_.get(), rest.data(), rest.size(), on_field, on_record, this) != rest.size()) {
    return make_error(fmt::format("CSV error in record {}: {}", records_ + ready_.size() + 1,
                                  csv_strerror(csv_error(parser_.get()))));
  }
  return {};
}

Status CsvReader::fast_finish(FieldFn on_field, RecordFn on_record) {
  switch (fast_) {
    case Fast::Quoted:
      return make_error(fmt::format("CSV error in record {}: a quoted field is not closed", records_ + ready_.size() + 1));
    case Fast::FieldStart:  // after a delimiter: one more empty field
      on_field(nullptr, 0, this);
      on_record(-1, this);
      break;
    case Fast::Unquoted:
    case Fast::QuoteSeen:
      if (fast_ == Fast::Unquoted && !fast_field_open_) fast_field_.clear();
      on_field(fast_field_.data(), fast_field_.size(), this);
      on_record(-1, this);
      break;
    default:
      break;
  }
  fast_ = Fast::RecordStart;
  return {};
}

Status CsvReader::check(std::vector<std::string>& record) {
  const uint64_t number = records_ + 1;
  for (const auto& field : record) {
    if (!text::is_valid_utf8(field)) return make_error(fmt::format("CSV error in record {}: the text is not valid UTF-8", number));
  }
  if (!width_) width_ = record.size();
  if (record.size() != *width_) {
    return make_error(fmt::format("CSV error in record {}: found {} fields, expected {}", number, record.size(), *width_));
  }
  return {};
}

Result<bool> CsvReader::next(std::vector<std::string>& fields) {
  if (failure_) return make_error(*failure_);
  while (ready_.empty() && !at_end_) {
    if (auto status = fill(); !status.ok()) {
      failure_ = status.error();
      return std::move(status).take_error();
    }
  }
  if (ready_.empty()) return false;
  fields = std::move(ready_.front());
  ready_.pop_front();
  if (auto status = check(fields); !status.ok()) {
    failure_ = status.error();
    return std::move(status).take_error();
  }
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
  return records_;
}

}  // namespace kavrin::sheet
