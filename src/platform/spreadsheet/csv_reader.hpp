#pragma once
// CSV records read by streaming, in one fixed dialect, read as Python's csv
// module reads it: fields may be quoted with '"' ("" inside stands for one),
// records end with LF, CR or CR LF, empty lines are skipped, nothing is
// trimmed, and every record must have as many fields as the first. Text must
// be valid UTF-8.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/spreadsheet/read_limits.hpp"

namespace kavrin::sheet {

inline constexpr std::string_view kDelimiterRefusedText = "Delimiter must be a single ASCII character";

// ',' when absent or empty; one ASCII character; anything else is refused.
Result<char> csv_delimiter(const std::optional<std::string>& delimiter);

class CsvReader {
 public:
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  static Result<std::unique_ptr<CsvReader>> open(const std::string& path, char delimiter,
                                                 const ReadLimits& limits = {});
  // Reads from bytes in memory (fuzzing, tests).
  static Result<std::unique_ptr<CsvReader>> from_bytes(std::string bytes, char delimiter,
                                                       const ReadLimits& limits = {});

  // The next record into `fields`; false at the end of the file.
  Result<bool> next(std::vector<std::string>& fields);
  // From here on, next() gives of each record only its fields at `positions`
  // (ascending, each once), in that order; the others are counted and
  // checked as before but never kept, so a wide file costs a record the
  // fields asked for. Not for a reader that scans.
  void keep_only(std::vector<size_t> positions);
  uint64_t records_read() const { return records_; }
  // Reads the whole file checking every record as next() does, but keeping
  // only the first one, in `first`; answers the number of records. Only on a
  // reader that has read nothing yet.
  // A stop ends it between buffers with kReadingStoppedText.
  Result<uint64_t> scan(std::vector<std::string>& first, std::stop_token stop = {});

 private:
  CsvReader();
  Status fill(bool scanning = false);
  using FieldFn = void (*)(void*, size_t, void*);
  using RecordFn = void (*)(int, void*);
  void parse(const char* data, size_t n, FieldFn on_field, RecordFn on_record);
  // The end of the file: the record still open ends, or is refused.
  Status finish(FieldFn on_field, RecordFn on_record);
  // A record's fields (those kept), its count of fields, and whether one left out is not UTF-8.
  Status check(const std::vector<std::string>& fields, size_t count, bool bad_text);
  // Counts one field of the record being read against the row's bounds.
  void count_field(size_t length);
  // The bound a record passed, or the field still open passes.
  Status check_open_record() const;

  FILE* file_ = nullptr;
  std::string bytes_;
  size_t bytes_offset_ = 0;
  bool at_end_ = false;
  bool began_ = false;  // the first bytes were read
  // Where the loop is in a record, and the field it holds across buffers.
  enum class State { RecordStart, FieldStart, Unquoted, Quoted, QuoteSeen };
  State state_ = State::RecordStart;
  char delimiter_ = ',';
  std::string field_;
  bool field_open_ = false;  // field_ holds the start of the field being read
  std::optional<std::string> failure_;
  // A record read: the fields kept, how many it has, and whether one left
  // out (see keep_only) is not valid UTF-8.
  struct Record {
    std::vector<std::string> fields;
    size_t count = 0;
    bool bad_text = false;
  };
  std::vector<std::string> building_;
  std::deque<Record> ready_;
  std::optional<std::vector<size_t>> kept_;
  size_t next_kept_ = 0;       // the next of kept_ to come in the record being read
  bool building_bad_text_ = false;
  std::optional<size_t> width_;
  ReadLimits limits_;
  // The record being read: its fields and text so far, and a bound it passed.
  size_t record_fields_ = 0, record_text_ = 0;
  std::optional<std::string> limit_failure_;
  uint64_t records_ = 0;
  // While scanning: the fields of the record being read, and the first failure.
  size_t scan_fields_ = 0;
  bool scan_bad_text_ = false;
  std::optional<std::string> scan_failure_;

  friend struct CsvCallbacks;
  friend struct CsvScanCallbacks;
};

}  // namespace kavrin::sheet
