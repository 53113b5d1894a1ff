#pragma once
// Small bounds, so that a fuzzer's inputs of a few kilobytes reach each of
// them, and a sink that checks no delivered cell passed them.
#include <cstdlib>
#include <vector>

#include "platform/spreadsheet/sheet_rectangle.hpp"
#include "platform/spreadsheet/workbook.hpp"

inline kavrin::sheet::ReadLimits small_limits() {
  kavrin::sheet::ReadLimits limits;
  limits.cell_text_bytes = 64;
  limits.row_text_bytes = 256;
  limits.xml_token_bytes = 512;
  limits.shared_strings = 64;
  limits.repeated_cells = 1000;
  limits.repeated_text_bytes = 4096;
  limits.inflated_ratio = 4;
  limits.inflated_floor_bytes = 64 * 1024;
  limits.row_cells = 32;
  limits.xml_depth = 16;
  limits.sheets = 8;
  limits.sheet_names_bytes = 256;
  return limits;
}

// Every scan of a sheet delivers no more cells than the input's bytes and
// the repeats' bound allow, each within the cell's bound, in order.
class BoundedSink : public kavrin::sheet::CellSink {
 public:
  BoundedSink(const kavrin::sheet::ReadLimits& limits, size_t input_size)
      : limits_(limits), most_cells_(input_size + limits.repeated_cells) {}
  bool cell(uint32_t row, uint32_t column, kavrin::sheet::Cell value) override {
    if (kavrin::sheet::cell_text_size(value) > limits_.cell_text_bytes) __builtin_trap();
    if (++cells_ > most_cells_) __builtin_trap();
    if (row >= kavrin::sheet::kMaxRows || column >= kavrin::sheet::kMaxColumns) __builtin_trap();
    if (cells_ > 1 && (row < row_ || (row == row_ && column <= column_))) __builtin_trap();
    row_ = row;
    column_ = column;
    return true;
  }

 private:
  const kavrin::sheet::ReadLimits& limits_;
  uint64_t most_cells_;
  uint64_t cells_ = 0;
  uint32_t row_ = 0, column_ = 0;
};

// The rows of a sheet's rectangle with a few of its columns picked, as an
// import reads them: each row exactly as wide as the columns picked, in
// order, however wide and long the rectangle (a cell at A1 and one at
// XFD1048576 make the largest).
inline void read_picked_columns(kavrin::sheet::Workbook& book, const std::string& name) {
  auto area = kavrin::sheet::measure_sheet(book, name);
  if (!area.ok() || !*area) return;
  const uint32_t width = (*area)->columns();
  const std::vector<size_t> picked = width == 1 ? std::vector<size_t>{0} : std::vector<size_t>{0, width - 1u};
  uint64_t next = 0;
  // Past its first rows, a long rectangle's rows are all alike: empty or not.
  constexpr uint64_t kRows = 2000;
  auto read = kavrin::sheet::read_rectangle(
      book, name, **area,
      [&](uint64_t index, std::span<kavrin::sheet::Cell> cells) {
        if (index != next++ || cells.size() != picked.size()) __builtin_trap();
        return true;
      },
      kRows, picked);
  if (read.ok() && next != std::min<uint64_t>(kRows, (*area)->rows())) __builtin_trap();
}

inline void scan_every_sheet(kavrin::sheet::Workbook& book, const kavrin::sheet::ReadLimits& limits,
                             size_t input_size) {
  if (book.sheet_names().size() > limits.sheets) __builtin_trap();
  size_t name_bytes = 0;
  for (const auto& name : book.sheet_names()) name_bytes += name.size();
  if (name_bytes > limits.sheet_names_bytes) __builtin_trap();
  for (const auto& name : book.sheet_names()) {
    BoundedSink sink(limits, input_size);
    (void)book.scan_sheet(name, sink);
    read_picked_columns(book, name);
  }
}
