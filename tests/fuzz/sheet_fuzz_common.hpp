#pragma once
// Reads every sheet of a workbook to its end, as an import would.
#include "platform/spreadsheet/sheet_rectangle.hpp"

inline void read_every_sheet(kavrin::sheet::Workbook& book) {
  for (const auto& name : book.sheet_names()) {
    auto area = kavrin::sheet::measure_sheet(book, name);
    if (!area.ok() || !*area) continue;
    size_t texts = 0;
    (void)kavrin::sheet::read_rectangle(
        book, name, **area,
        [&](uint64_t, std::span<const kavrin::sheet::Cell> cells) {
          for (const auto& c : cells) texts += kavrin::sheet::cell_text(c).size();
          return true;
        },
        1000);
  }
}
