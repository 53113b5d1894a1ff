#pragma once
// A workbook opened for reading: its sheet names, and each sheet's cells
// delivered by streaming, so a sheet of a million rows is never held whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/spreadsheet/cell.hpp"
#include "platform/spreadsheet/read_limits.hpp"

namespace kavrin::sheet {

// Receives the cells that hold a value, rows ascending and columns ascending
// within a row. Returning false stops the scan early (not an error).
class CellSink {
 public:
  virtual ~CellSink() = default;
  virtual bool cell(uint32_t row, uint32_t column, Cell value) = 0;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // Scans one sheet; may be called again for the same or another sheet.
  virtual Status scan_sheet(std::string_view name, CellSink& sink) = 0;
};

// A workbook's sheet names as a reader finds them, within the bounds on their
// count and on their bytes together.
class SheetNameList {
 public:
  // The refusal's text when `name` would pass a bound (it is not added then).
  std::optional<std::string> add(std::string name, const ReadLimits& limits);
  std::vector<std::string> names;

 private:
  size_t bytes_ = 0;
};

// The largest sheet a reader takes (the XLSX limits).
inline constexpr uint32_t kMaxRows = 1048576;
inline constexpr uint32_t kMaxColumns = 16384;

// Opens an XLSX, XLS or ODS file, chosen by the extension of `path`
// (lower-cased); any other extension is refused.
Result<std::unique_ptr<Workbook>> open_workbook(const std::string& path);

Result<std::unique_ptr<Workbook>> open_xlsx(const std::string& path);
Result<std::unique_ptr<Workbook>> open_ods(const std::string& path);
// XLS through a child process of ours (freexl is not safe on hostile
// files): its crash or limit is this file's error, never the app's end.
Result<std::unique_ptr<Workbook>> open_xls(const std::string& path);
// freexl in the calling process: the child's own reading code.
Result<std::unique_ptr<Workbook>> open_xls_in_process(const std::string& path);
// From bytes in memory (XLSX and ODS; for fuzzing and tests).
Result<std::unique_ptr<Workbook>> open_xlsx_bytes(std::string bytes, const ReadLimits& limits = {});
Result<std::unique_ptr<Workbook>> open_ods_bytes(std::string bytes, const ReadLimits& limits = {});

// The lower-cased text after the last dot of the file name; "" when none.
std::string file_extension(std::string_view path);

// Where `name` stands among a workbook's sheet names, or "Worksheet '…' not found".
Result<size_t> sheet_index(const std::vector<std::string>& names, std::string_view name);

}  // namespace kavrin::sheet
