/*
 * Turns a worksheet or a CSV file into one stream of cell rows, and single cells into database
 * values. Each open function builds its concrete source and runs its `load`, which sets the first
 * row's texts, the row count and the width, before handing it out as an `ImportSource`.
 * `read_rows` then goes through the data again from the start and passes on the rows after `skip`.
 * `sheet_cell_value` stands apart from the sources and holds no state.
 */
#include "db_manager/import_source.hpp"

#include <cmath>

#include "platform/spreadsheet/csv_reader.hpp"

namespace kavrin {
namespace {

class SheetSource : public ImportSource {
 public:
  SheetSource(std::shared_ptr<sheet::Workbook> book, std::string sheet) : book_(std::move(book)), sheet_(std::move(sheet)) {}

  // Meant to run once per object, as the first row's texts are appended. An empty sheet succeeds
  // with no area, leaving the row count and width at 0.
  Status load(std::stop_token stop) {
    KAVRIN_TRY(area, sheet::measure_sheet(*book_, sheet_, UINT64_MAX, std::move(stop)));
    area_ = area;
    if (!area_) return {};
    rows_ = area_->rows();
    width_ = area_->columns();
    return sheet::read_rectangle(
        *book_, sheet_, *area_,
        [&](uint64_t, std::span<const sheet::Cell> cells) {
          for (const auto& c : cells) first_row_.push_back(sheet::cell_text(c));
          return false;
        },
        1);
  }

  // A row below `skip` answers true without reaching `on_row`, so the reading goes on past it.
  Status read_rows(uint64_t skip, std::span<const size_t> picked, const RowCellsFn& on_row) override {
    if (!area_) return {};
    return sheet::read_rectangle(
        *book_, sheet_, *area_,
        [&](uint64_t index, std::span<sheet::Cell> cells) { return index < skip || on_row(cells); }, UINT64_MAX,
        picked);
  }

 private:
  std::shared_ptr<sheet::Workbook> book_;
  std::string sheet_;
  std::optional<sheet::Rectangle> area_;
};

class CsvSource : public ImportSource {
 public:
  CsvSource(std::string path, char delimiter) : path_(std::move(path)), delimiter_(delimiter) {}

  Status load(std::stop_token stop) {
    KAVRIN_TRY(reader, sheet::CsvReader::open(path_, delimiter_));
    KAVRIN_TRY(rows, reader->scan(first_row_, std::move(stop)));
    rows_ = rows;
    // The first record alone sets the width: with 3 fields there and 5 in a later record, the last
    // 2 belong to no column.
    width_ = first_row_.size();
    return {};
  }

  Status read_rows(uint64_t skip, std::span<const size_t> picked, const RowCellsFn& on_row) override {
    // A fresh reader per call starts again at the first record, so `skip` counts from there.
    KAVRIN_TRY(reader, sheet::CsvReader::open(path_, delimiter_));
    reader->keep_only({picked.begin(), picked.end()});
    std::vector<std::string> fields;
    std::vector<sheet::Cell> cells;
    for (uint64_t index = 0;; ++index) {
      KAVRIN_TRY(more, reader->next(fields));
      if (!more) break;
      if (index < skip) continue;
      cells.clear();
      for (auto& field : fields) cells.emplace_back(std::move(field));
      // A position past the record's end (none the plan makes) is an empty cell.
      cells.resize(picked.size());
      // A callback that stops the reading is no failure: the answer is still success.
      if (!on_row(cells)) break;
    }
    return {};
  }

 private:
  std::string path_;
  char delimiter_;
};

}  // namespace

Result<std::unique_ptr<ImportSource>> open_sheet_source(std::shared_ptr<sheet::Workbook> book,
                                                        const std::optional<std::string>& sheet,
                                                        std::stop_token stop) {
  std::string name;
  if (sheet) {
    name = *sheet;
  } else {
    if (book->sheet_names().empty()) return make_error(std::string(kWorkbookEmptyText));
    name = book->sheet_names().front();
  }
  // `book` is moved from here on, so the sheet's name has to be settled above.
  auto source = std::make_unique<SheetSource>(std::move(book), std::move(name));
  KAVRIN_CHECK(source->load(std::move(stop)));
  return std::unique_ptr<ImportSource>(std::move(source));
}

Result<std::unique_ptr<ImportSource>> open_csv_source(const std::string& path, char delimiter,
                                                      std::stop_token stop) {
  auto source = std::make_unique<CsvSource>(path, delimiter);
  KAVRIN_CHECK(source->load(std::move(stop)));
  return std::unique_ptr<ImportSource>(std::move(source));
}

namespace {

// XLSX and ODS store every number as a double; a whole one is the integer the
// user typed (42, not 42.0, which an integer column would refuse).
std::optional<int64_t> whole_number(double d) {
  // Up to 2^53 a double holds every integer exactly, and the cast fits in int64_t. So 42.0 gives
  // 42, while 42.5 and 1e16 give nothing and stay real.
  if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) return static_cast<int64_t>(d);
  return std::nullopt;
}

}  // namespace

// The value may view `made`, so a caller needs one string per column, left unchanged until the row
// is used.
CellValue sheet_cell_value(const sheet::Cell& cell, CellRule rule, std::string& made) {
  if (sheet::is_empty(cell)) return rule.empty == EmptyCell::AsNull ? CellValue::null() : CellValue::of_text("");
  if (auto* s = std::get_if<std::string>(&cell)) return CellValue::of_text(*s);
  const auto* d = std::get_if<double>(&cell);
  const bool scalar = d || std::holds_alternative<int64_t>(cell) || std::holds_alternative<bool>(cell);
  // An infinity or NaN fails this test even in a text column and becomes null below.
  if (scalar && rule.shown_text && (!d || std::isfinite(*d))) {
    made = sheet::cell_text(cell);
    return CellValue::of_text(made);
  }
  if (auto* i = std::get_if<int64_t>(&cell)) return CellValue::of_integer(*i);
  if (d) {
    if (!std::isfinite(*d)) return CellValue::null();
    // -0.0 equals 0 and would pass as whole, so its sign bit is checked before the integer is
    // chosen.
    const bool kept_sign = rule.signed_zero && *d == 0 && std::signbit(*d);
    if (auto whole = whole_number(*d); whole && !kept_sign) return CellValue::of_integer(*whole);
    return CellValue::of_real(*d);
  }
  if (auto* b = std::get_if<bool>(&cell)) return CellValue::of_boolean(*b);
  made = sheet::cell_text(cell);
  return CellValue::of_text(made);
}

}  // namespace kavrin
