#pragma once
// The rows an import reads: a worksheet's rectangle of used cells or a CSV
// file's records. Opening reads the whole source once (so a bad record fails
// the import before its first insert and the row count is known); the rows
// are then streamed from the file a second time.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/row_inserter.hpp"
#include "models/record_io.hpp"
#include "platform/spreadsheet/cell.hpp"
#include "platform/spreadsheet/sheet_rectangle.hpp"
#include "platform/spreadsheet/workbook.hpp"

namespace kavrin {

// A row's cells, which the callback may take (each row is filled afresh).
using RowCellsFn = std::function<bool(std::span<sheet::Cell> cells)>;

class ImportSource {
 public:
  virtual ~ImportSource() = default;
  // The first row's cell texts (empty for an empty source).
  const std::vector<std::string>& first_row() const { return first_row_; }
  uint64_t row_count() const { return rows_; }  // every row, the first included
  size_t width() const { return width_; }
  // Streams the rows from `skip` on, each holding only the cells of the
  // `picked` columns (positions ascending, each once), in that order; the
  // callback returns false to stop.
  virtual Status read_rows(uint64_t skip, std::span<const size_t> picked, const RowCellsFn& on_row) = 0;

 protected:
  std::vector<std::string> first_row_;
  uint64_t rows_ = 0;
  size_t width_ = 0;
};

// One sheet of an open workbook: `sheet` or, when absent, the first one
// ("Workbook is empty" when there is none).
// A stop ends the opening read early, with an error.
Result<std::unique_ptr<ImportSource>> open_sheet_source(std::shared_ptr<sheet::Workbook> book,
                                                        const std::optional<std::string>& sheet,
                                                        std::stop_token stop = {});
Result<std::unique_ptr<ImportSource>> open_csv_source(const std::string& path, char delimiter,
                                                      std::stop_token stop = {});

inline constexpr std::string_view kWorkbookEmptyText = "Workbook is empty";

enum class EmptyCell { AsEmptyText, AsNull };

// How the cells of one target column become its values.
struct CellRule {
  EmptyCell empty = EmptyCell::AsEmptyText;
  // A text column stores a number or a flag as the text the preview shows
  // (0.000001, true), not as the server would spell it (1e-06, 1).
  bool shown_text = false;
  // A float column keeps the sign of a negative zero, which any other column
  // takes as the integer 0.
  bool signed_zero = false;
};

// A cell as the value a row gets, a view of the cell, which must outlive it:
// an empty cell is "" or null as the rule says; a non-finite number is null,
// a whole one an integer; a number or a flag is its cell text where the rule
// says so; dates, ISO texts and errors are their cell text. Made texts are
// kept in `made`.
CellValue sheet_cell_value(const sheet::Cell& cell, CellRule rule, std::string& made);

}  // namespace kavrin
