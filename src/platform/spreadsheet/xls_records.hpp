#pragma once
// What the XLS reader child sends back on its standard output: the sheet
// names, then the cells of the sheet asked for, then an end record ("done"
// or an error text). The child writes them (write_xls_records); the app
// reads them (XlsRecordReader) and trusts nothing in them: a record that
// breaks the form is garbage, and output without an end record means the
// child did not finish.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/spreadsheet/cell.hpp"

namespace kavrin::sheet {

using RecordOut = std::function<void(std::string_view)>;

// The child's whole work: opens `path` in this process, lists its sheets and,
// when `sheet` is given, that sheet's cells; ends with the end record.
void write_xls_records(const std::string& path, std::optional<size_t> sheet, const RecordOut& out);

class XlsRecordReader {
 public:
  struct Handlers {
    std::function<void(std::string)> sheet_name;
    // False stops reading (the caller has what it wanted).
    std::function<bool(uint32_t row, uint32_t column, Cell)> cell;
  };
  explicit XlsRecordReader(Handlers handlers) : handlers_(std::move(handlers)) {}

  // Takes the next bytes; false once the output is garbage (see error()) or
  // a handler asked to stop.
  bool feed(std::string_view bytes);

  bool ended() const { return ended_; }
  bool stopped() const { return stopped_; }
  // The child's own error text, from its end record.
  const std::optional<std::string>& child_error() const { return child_error_; }
  // Why the output is not in the form, when it is not.
  const std::optional<std::string>& garbage() const { return garbage_; }

 private:
  bool take_record();

  Handlers handlers_;
  std::string pending_;
  size_t start_ = 0;  // where the next record begins in pending_
  size_t sheet_names_ = 0;
  std::optional<std::pair<uint32_t, uint32_t>> last_cell_;
  bool ended_ = false;
  bool stopped_ = false;
  std::optional<std::string> child_error_;
  std::optional<std::string> garbage_;
};

}  // namespace kavrin::sheet
