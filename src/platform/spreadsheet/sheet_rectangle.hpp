#pragma once
// The rectangle of used cells of a sheet, from its first used row and column
// to its last, delivered row by row with every cell of the rectangle present.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "common/result.hpp"
#include "platform/spreadsheet/workbook.hpp"

namespace kavrin::sheet {

struct Rectangle {
  uint32_t first_row = 0, last_row = 0, first_column = 0, last_column = 0;
  uint64_t rows() const { return uint64_t(last_row) - first_row + 1; }
  uint32_t columns() const { return last_column - first_column + 1; }
};

// One pass over the sheet; no value when the sheet holds no used cell.
// With `max_rows`, only that many rows from the first used one are read. A
// stop ends the pass between cells with kReadingStoppedText.
Result<std::optional<Rectangle>> measure_sheet(Workbook& book, std::string_view sheet,
                                               uint64_t max_rows = UINT64_MAX, std::stop_token stop = {});

// Rows of the rectangle in order, each `columns()` wide (empty cells
// filled in). The callback returns false to stop, and may take the cells'
// contents: each row is filled afresh. `limit` caps the rows read.
// With `picked` (positions within the rectangle, ascending, each once), a row
// holds only those cells, in that order: an empty row then costs only them,
// however wide the rectangle.
using RowFn = std::function<bool(uint64_t index, std::span<Cell> cells)>;
Status read_rectangle(Workbook& book, std::string_view sheet, const Rectangle& area, const RowFn& on_row,
                      uint64_t limit = UINT64_MAX, std::optional<std::span<const size_t>> picked = std::nullopt);

}  // namespace kavrin::sheet
