#include "platform/spreadsheet/sheet_rectangle.hpp"

#include <algorithm>
#include <vector>

namespace kavrin::sheet {
namespace {

class Measure : public CellSink {
 public:
  Measure(uint64_t max_rows, std::stop_token stop) : max_rows_(max_rows), stop_(std::move(stop)) {}
  std::optional<Rectangle> area;
  bool stopped = false;
  bool cell(uint32_t row, uint32_t column, Cell) override {
    if (stop_.stop_requested()) {
      stopped = true;
      return false;
    }
    if (area && row - uint64_t(area->first_row) >= max_rows_) return false;
    if (!area) {
      area = Rectangle{row, row, column, column};
    } else {
      area->first_row = std::min(area->first_row, row);
      area->last_row = std::max(area->last_row, row);
      area->first_column = std::min(area->first_column, column);
      area->last_column = std::max(area->last_column, column);
    }
    return true;
  }

 private:
  uint64_t max_rows_;
  std::stop_token stop_;
};

class RowAssembler : public CellSink {
 public:
  RowAssembler(const Rectangle& area, const RowFn& on_row, uint64_t limit, std::optional<std::span<const size_t>> picked)
      : area_(area), on_row_(on_row), limit_(std::min(limit, area.rows())) {
    if (!picked) {
      row_.resize(area.columns());
      return;
    }
    slots_.assign(area.columns(), kNotPicked);
    for (size_t position : *picked) {
      if (position < slots_.size()) slots_[position] = static_cast<uint32_t>(row_.size());
      row_.emplace_back();
    }
  }

  bool cell(uint32_t row, uint32_t column, Cell value) override {
    if (row < area_.first_row || column < area_.first_column || column > area_.last_column) return true;
    const uint64_t index = row - area_.first_row;
    if (index >= limit_) return false;
    if (index != current_) {
      if (!flush_until(index)) return false;
    }
    const uint32_t position = column - area_.first_column;
    const uint32_t slot = slots_.empty() ? position : slots_[position];
    if (slot != kNotPicked) row_[slot] = std::move(value);
    return true;
  }

  // Emits the rows before `index` (the current one and empty ones after it).
  bool flush_until(uint64_t index) {
    while (current_ < index) {
      if (!on_row_(current_, row_)) {
        stopped_ = true;
        return false;
      }
      std::fill(row_.begin(), row_.end(), Cell{});
      ++current_;
    }
    return true;
  }
  bool finish() { return stopped_ || flush_until(limit_); }

 private:
  const Rectangle& area_;
  const RowFn& on_row_;
  uint64_t limit_;
  static constexpr uint32_t kNotPicked = UINT32_MAX;
  uint64_t current_ = 0;
  bool stopped_ = false;
  std::vector<Cell> row_;
  std::vector<uint32_t> slots_;  // each column's place in row_, when picked
};

}  // namespace

Result<std::optional<Rectangle>> measure_sheet(Workbook& book, std::string_view sheet, uint64_t max_rows,
                                               std::stop_token stop) {
  Measure measure(max_rows, std::move(stop));
  KAVRIN_CHECK(book.scan_sheet(sheet, measure));
  if (measure.stopped) return make_error(std::string(kReadingStoppedText));
  return measure.area;
}

Status read_rectangle(Workbook& book, std::string_view sheet, const Rectangle& area, const RowFn& on_row,
                      uint64_t limit, std::optional<std::span<const size_t>> picked) {
  RowAssembler rows(area, on_row, limit, picked);
  KAVRIN_CHECK(book.scan_sheet(sheet, rows));
  rows.finish();
  return {};
}

}  // namespace kavrin::sheet
