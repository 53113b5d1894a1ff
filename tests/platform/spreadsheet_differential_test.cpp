// Our CSV, XLSX and ODS readers against the files' usual readers (Python's
// csv module, openpyxl, python3-odf) on inputs generated from a fixed seed:
// the records and cells an import gets must be theirs, or a record refused
// by its number.
#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include <fmt/format.h>

#include "platform/spreadsheet/csv_reader.hpp"
#include "platform/spreadsheet/sheet_rectangle.hpp"
#include "support/spreadsheet_reference.hpp"
#include "support/temp_dir.hpp"

using namespace kavrin;
using namespace kavrin::sheet;
using kavrin::testing::CsvFile;
using Records = std::vector<std::vector<std::string>>;

namespace {

// Fields of every shape a CSV file meets: quoted with delimiters, line ends
// and doubled quotes inside, text after a closing quote, quotes inside an
// unquoted field, a quote never closed; non-ASCII text and NUL.
class CsvMaker {
 public:
  CsvMaker(uint64_t seed, char delimiter) : rng_(seed), delimiter_(delimiter) {}

  std::string file() {
    std::string out = pick(8) == 0 ? "\xEF\xBB\xBF" : "";
    const size_t width = 1 + pick(4), records = pick(7);
    for (size_t r = 0; r < records; ++r) {
      for (size_t f = 0; f < width; ++f) {
        if (f) out += delimiter_;
        out += field();
      }
      if (r + 1 < records || pick(3)) out += line_end();
      if (pick(6) == 0) out += line_end();  // a blank line
    }
    return out;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string line_end() {
    static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\r"};
    return std::string(kEnds[pick(3)]);
  }

  std::string text() {
    static constexpr std::string_view kPieces[] = {"a", "x y", "Zo\xC3\xAB", "\xE6\x9D\x8E", "\xF0\x9F\x98\x80",
                                                   " ", "1.5", ",", ";", "\t", "|"};
    std::string out;
    for (size_t i = 0, n = 1 + pick(3); i < n; ++i) {
      const std::string_view piece = kPieces[pick(std::size(kPieces))];
      if (piece == std::string_view(&delimiter_, 1)) continue;  // inside quotes only, or the widths would vary
      out += pick(40) == 0 ? std::string(1, '\0') : std::string(piece);
    }
    return out;
  }

  std::string quoted_text() {
    std::string out;
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i) {
      switch (pick(5)) {
        case 0: out += "\"\""; break;
        case 1: out += line_end(); break;
        case 2: out += delimiter_; break;
        default: out += text(); break;
      }
    }
    return out;
  }

  std::string field() {
    switch (pick(12)) {
      case 0:
      case 1: return "";
      case 2:
      case 3:
      case 4: return text();
      case 5: return text() + "\"" + text();                          // a quote inside an unquoted field
      case 6:
      case 7: return "\"" + quoted_text() + "\"";
      case 8: return "\"" + quoted_text() + "\"" + text();            // text after the closing quote
      case 9: return "\"" + text() + "\"" + text() + "\"" + text();   // and a quote in that text
      case 10: return "\"\"" + text();
      default: return pick(4) == 0 ? "\"" + text() : text();          // a quote that may never close
    }
  }

  std::mt19937_64 rng_;
  char delimiter_;
};

struct Outcome {
  Records records;
  std::optional<std::string> error;
};

// The records as an import gets them: counted by a scan first, then read.
Outcome import_records(const std::filesystem::path& path, char delimiter) {
  Outcome out;
  auto scanner = CsvReader::open(path.string(), delimiter);
  EXPECT_TRUE(scanner.ok());
  std::vector<std::string> first, fields;
  auto counted = (*scanner)->scan(first);
  auto reader = CsvReader::open(path.string(), delimiter);
  while (true) {
    auto more = (*reader)->next(fields);
    if (!more.ok()) out.error = more.error();
    if (!more.ok() || !*more) break;
    out.records.push_back(fields);
  }
  if (counted.ok()) {
    EXPECT_FALSE(out.error) << "the scan passed what reading refuses: " << *out.error;
    EXPECT_EQ(*counted, out.records.size());
    EXPECT_EQ(first, out.records.empty() ? std::vector<std::string>{} : out.records.front());
  } else {
    EXPECT_EQ(counted.error(), out.error.value_or("no error"));
  }
  return out;
}

// Python's records against ours: the same records, or ours refused at a
// record by its number, where Python's first differs in width from the first
// record, or at the last record, whose quote is never closed.
void expect_python_records(const Records& python_with_blank_lines, const Outcome& ours) {
  Records python;
  for (const auto& record : python_with_blank_lines) {
    if (!record.empty()) python.push_back(record);  // the import skips blank lines
  }
  size_t first_other_width = 0;  // 1-based; 0 when every record is as wide as the first
  for (size_t i = 1; i < python.size() && !first_other_width; ++i) {
    if (python[i].size() != python[0].size()) first_other_width = i + 1;
  }
  if (!ours.error) {
    EXPECT_EQ(ours.records, python);
    EXPECT_EQ(first_other_width, 0u);
    return;
  }
  const size_t refused = ours.records.size() + 1;
  ASSERT_LE(ours.records.size(), python.size()) << *ours.error;
  EXPECT_EQ(ours.records, Records(python.begin(), python.begin() + static_cast<std::ptrdiff_t>(ours.records.size())));
  const std::string prefix = fmt::format("CSV error in record {}: ", refused);
  ASSERT_TRUE(ours.error->starts_with(prefix)) << *ours.error;
  const std::string reason = ours.error->substr(prefix.size());
  if (reason == "a quoted field is not closed") {
    EXPECT_EQ(refused, python.size());
    EXPECT_TRUE(first_other_width == 0 || first_other_width == refused) << first_other_width;
  } else {
    EXPECT_EQ(refused, first_other_width) << reason;
    ASSERT_GT(first_other_width, 0u) << reason;
    EXPECT_EQ(reason, fmt::format("found {} fields, expected {}", python[refused - 1].size(), python[0].size()));
  }
}

}  // namespace

TEST(SpreadsheetDifferential, CsvRecordsAreThoseOfPythonsCsvModule) {
  kavrin::testing::TempDir dir;
  std::vector<CsvFile> files;
  std::vector<std::string> texts;
  const char delimiters[] = {',', ';', '\t', '|'};
  for (size_t i = 0; i < 400; ++i) {
    const char delimiter = delimiters[i % std::size(delimiters)];
    texts.push_back(CsvMaker(1000 + i, delimiter).file());
    files.push_back({dir / fmt::format("{}.csv", i), delimiter});
    kavrin::testing::spit(files.back().path, texts.back());
  }
  auto python = kavrin::testing::python_csv(files, dir.path());
  ASSERT_EQ(python.size(), files.size());
  size_t refused = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(fmt::format("file {} ({:?}): {:?}", i, std::string(1, files[i].delimiter), texts[i]));
    ASSERT_TRUE(python[i].records) << python[i].error;
    Outcome ours = import_records(files[i].path, files[i].delimiter);
    expect_python_records(*python[i].records, ours);
    refused += ours.error.has_value();
  }
  // Both outcomes are met: most files read whole, some refused.
  EXPECT_GT(refused, 10u);
  EXPECT_LT(refused, files.size() / 2);
}

namespace {
// The sheet readers' cell, not the result rows' one of the same name.
using Cell = kavrin::sheet::Cell;

std::string kind_of(const Cell& cell) {
  static constexpr std::string_view kKinds[] = {"empty", "number", "number", "text", "bool", "date", "date", "error"};
  static_assert(std::size(kKinds) == std::variant_size_v<Cell>);
  return std::string(kKinds[cell.index()]);
}

// Each workbook the reference wrote, read by us: the sheet names, and each
// sheet's rectangle of used cells as kinds and the texts a preview shows.
void expect_reference_cells(const nlohmann::json& workbooks) {
  ASSERT_TRUE(workbooks.is_array());
  for (const auto& workbook : workbooks) {
    const std::string path = workbook["path"];
    SCOPED_TRACE(path);
    auto book = open_workbook(path);
    ASSERT_TRUE(book.ok()) << book.error();
    std::vector<std::string> names;
    for (const auto& sheet : workbook["sheets"]) names.push_back(sheet["name"]);
    EXPECT_EQ((*book)->sheet_names(), names);
    for (const auto& sheet : workbook["sheets"]) {
      const std::string name = sheet["name"];
      SCOPED_TRACE(name);
      std::vector<std::vector<std::pair<std::string, std::string>>> ours, theirs;
      for (const auto& row : sheet["rows"]) {
        theirs.emplace_back();
        for (const auto& cell : row) theirs.back().emplace_back(cell[0], cell[1]);
      }
      auto area = measure_sheet(**book, name);
      ASSERT_TRUE(area.ok()) << area.error();
      if (*area) {
        auto read = read_rectangle(**book, name, **area, [&](uint64_t, std::span<Cell> cells) {
          ours.emplace_back();
          for (const auto& cell : cells) ours.back().emplace_back(kind_of(cell), cell_text(cell));
          return true;
        });
        ASSERT_TRUE(read.ok()) << read.error();
      }
      if (ours == theirs) continue;
      ASSERT_EQ(ours.size(), theirs.size());
      for (size_t r = 0; r < ours.size(); ++r) {
        ASSERT_EQ(ours[r].size(), theirs[r].size()) << "row " << r;
        for (size_t c = 0; c < ours[r].size(); ++c) {
          EXPECT_EQ(ours[r][c], theirs[r][c]) << "row " << r << ", column " << c;
        }
      }
    }
  }
}

}  // namespace

// Workbooks written by openpyxl and XlsxWriter (shared and inline strings,
// rich text, _xHHHH_ escapes, cached formula results, booleans, errors,
// dates in both date systems, sparse cells), read back by openpyxl.
TEST(SpreadsheetDifferential, XlsxCellsAreThoseOfOpenpyxl) {
  kavrin::testing::TempDir dir;
  expect_reference_cells(kavrin::testing::spreadsheet_reference("xlsx", {dir.path().string(), "7", "40"}, dir.path()));
}

// ODS files written by python3-odf (space runs, repeated rows and cells,
// annotations, links, every value type), read back by python3-odf.
TEST(SpreadsheetDifferential, OdsCellsAreThoseOfPythonOdf) {
  kavrin::testing::TempDir dir;
  expect_reference_cells(kavrin::testing::spreadsheet_reference("ods", {dir.path().string(), "7", "30"}, dir.path()));
}
