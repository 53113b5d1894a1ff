#pragma once
// A worksheet's used rectangle as rows of texts, each cell described by the
// caller's rule, for tests that compare what the readers give.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source_dir.hpp"

#include "platform/spreadsheet/sheet_rectangle.hpp"
#include "platform/spreadsheet/workbook.hpp"

namespace kavrin::testing {

inline std::string spreadsheet_fixture(const std::string& name) {
  return std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/" + name;
}

using SheetGrid = std::vector<std::vector<std::string>>;

inline SheetGrid read_sheet_grid(sheet::Workbook& book, const std::string& sheet,
                                 const std::function<std::string(const sheet::Cell&)>& describe) {
  SheetGrid grid;
  auto area = sheet::measure_sheet(book, sheet);
  EXPECT_TRUE(area.ok()) << area.error();
  if (!area.ok() || !*area) return grid;
  auto status = sheet::read_rectangle(book, sheet, **area, [&](uint64_t, std::span<const sheet::Cell> cells) {
    grid.emplace_back();
    for (const auto& c : cells) grid.back().push_back(describe(c));
    return true;
  });
  EXPECT_TRUE(status.ok()) << status.error();
  return grid;
}

}  // namespace kavrin::testing
