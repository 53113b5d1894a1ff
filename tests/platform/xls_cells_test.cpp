// XLS cells that freexl leaves out or reads short (formula results, boolean
// and error cells, the milliseconds of dates), read from their records: the
// same cells as the XLSX and ODS files LibreOffice writes from one source
// (tests/fixtures/spreadsheet/cells.fods), the same values in the tables an
// import fills, and crafted records that are a clear error, never a crash.
#include "source_dir.hpp"
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "platform/spreadsheet/sheet_rectangle.hpp"
#include "platform/spreadsheet/xls_biff.hpp"
#include "platform/spreadsheet/xls_compound_file.hpp"
#include "support/db_cli.hpp"
#include "support/sheet_grid.hpp"
#include "support/temp_dir.hpp"
#include "support/xls_writer.hpp"

using namespace kavrin;
using namespace kavrin::sheet;
using kavrin::testing::biff_cell;
using kavrin::testing::biff_record;
using kavrin::testing::le16;
using kavrin::testing::le32;
using kavrin::testing::le_double;

namespace {

std::string xls_fixture(const std::string& name) { return kavrin::testing::spreadsheet_fixture(name); }

// A cell as "kind text"; whole numbers are numbers whichever way a reader keeps them.
std::string described(const sheet::Cell& c) {
  // Indexed by the cell variant's alternative, so the order must follow the variant's; the equal
  // entries at 1 and 2 make both number alternatives print alike.
  static constexpr const char* kKinds[] = {"empty", "number", "number", "text", "bool", "date", "iso", "error"};
  std::string text = cell_text(c);
  // Long texts shrink to their first 12 bytes and their length. The cut counts bytes, not
  // characters: with жx at three bytes a pair it falls after the fourth pair, on a character's
  // edge. The longest date, such as 2024-01-02 13:14:15.250, has 23 bytes and stays whole.
  if (text.size() > 24) text = fmt::format("{}…({} bytes)", text.substr(0, 12), text.size());
  // An empty text is not an empty cell: it prints as "text " with nothing after the space, and the
  // grids below rely on that difference.
  return is_empty(c) ? "empty" : fmt::format("{} {}", kKinds[c.index()], text);
}

using Grid = kavrin::testing::SheetGrid;

Grid read_xls_grid(Workbook& book, const std::string& sheet) {
  return kavrin::testing::read_sheet_grid(book, sheet, described);
}

Grid read_xls_grid(const std::string& file, const std::string& sheet) {
  auto book = open_workbook(file);
  EXPECT_TRUE(book.ok()) << book.error();
  return book.ok() ? read_xls_grid(**book, sheet) : Grid{};
}

const std::string kAbab = "text abababababab…(10000 bytes)";
const std::string kZhx = "text жxжxжxжx…(9000 bytes)";

const Grid kFormulas = {
    {"text number", "text text", "text flag", "text error", "text when"},
    {"number 42", "text abc", "bool true", "error #DIV/0!", "date 2024-01-02 12:00:00"},
    {"number -2.875", "text ", "bool false", "error #N/A", "date 2024-01-02 13:14:15.250"},
    {"number 1099511627776.5", kZhx, "bool true", "error #VALUE!", "date 06:00:00.500"},
    {"number 6", kAbab, "bool false", "error #NAME?", "date 2024-01-01 12:00:00"},
    {"empty", "text two\nlines, Zoë", "empty", "error #REF!", "date 1999-12-31"},
    {"empty", "empty", "empty", "error #NUM!", "empty"},
    {"empty", "empty", "empty", "error #NULL!", "empty"},
};
// 45293.5 is also the serial number of 2024-01-02 12:00:00, yet it stays a number here, because
// the cell's format and not its value makes it a date.
const Grid kValues = {
    {"text flag", "text when", "text time", "text day", "text number"},
    {"bool true", "date 2024-01-02 13:14:15.250", "date 13:14:15.250", "date 2024-01-02", "number 45293.5"},
    {"bool false", "date 1999-12-31 23:59:59.999", "date 00:00:00.001", "date 1904-01-01", "number 0.1"},
    {"bool true", "date 1970-01-01 00:00:00.500", "date 23:59:59.999", "date 2000-02-29", "number -7"},
};

// A sheet of crafted records with the globals of xls_workbook_stream.
struct Crafted {
  std::string stream;
  XlsGlobals globals;
};

Crafted crafted(const std::string& records) {
  Crafted c{kavrin::testing::xls_workbook_stream({{"S", records, 10, 10}}), {}};
  auto globals = read_xls_globals(c.stream);
  EXPECT_TRUE(globals.ok()) << globals.error();
  // When the globals cannot be read they stay empty, which record_cells reports as "no sheet"
  // instead of indexing an empty list.
  if (globals.ok()) c.globals = std::move(*globals);
  return c;
}

// The cells the records give, as "row,column kind text", or the error.
std::vector<std::string> record_cells(const std::string& records) {
  auto c = crafted(records);
  if (c.globals.sheets.empty()) return {"no sheet"};
  auto cells = read_xls_sheet_cells(c.stream, c.globals, c.globals.sheets[0].offset);
  if (!cells.ok()) return {"error: " + cells.error()};
  std::vector<std::string> out;
  for (const auto& cell : cells->cells) {
    out.push_back(fmt::format("{},{} {}", cell.row, cell.column, described(cells->cell(cell))));
  }
  return out;
}

std::string formula(uint16_t row, uint16_t column, uint16_t xf, const std::string& result) {
  // After the cell header come the eight-byte result, two bytes of flags, four unused bytes and a
  // formula length of zero: the cell holds a stored result with no expression to compute it from.
  return biff_record(0x0006, biff_cell(row, column, xf) + result + le16(0) + le32(0) + le16(0));
}
// A formula result that is no number: its kind (0 a text in the STRING record
// that follows, 1 a boolean, 2 an error, 3 the empty text) and its value.
std::string special_result(uint8_t kind, uint8_t value) {
  // The kind sits in byte 0, the value in byte 2, and the closing FF FF marks the eight bytes as
  // no number: read as a little-endian double they would be NaN. The braced list keeps the zero
  // bytes, where a C string would end at the first.
  return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0} + "\xFF\xFF";
}
// A STRING record of characters one byte each, or two.
std::string string_record(uint16_t count, bool high_byte, const std::string& characters) {
  // The count is written as given and not taken from the characters, so a caller can declare more
  // text than the record carries, either to continue it in another record or to cut it short.
  return biff_record(0x0207, le16(count) + std::string(1, high_byte ? '\1' : '\0') + characters);
}
std::string utf16(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) out += le16(unit);
  return out;
}
std::string boolerr(uint16_t row, uint16_t column, uint8_t value, bool error) {
  return biff_record(0x0205, biff_cell(row, column, 0) + std::string{static_cast<char>(value), error ? '\1' : '\0'});
}
// The low two bits of the value are flags: bit 0 divides by 100, bit 1 says the upper 30 bits are
// an integer. Without bit 1 they are the top bits of a double.
std::string rk(uint16_t row, uint16_t column, uint16_t xf, uint32_t value) {
  return biff_record(0x027E, biff_cell(row, column, xf) + le32(value));
}

}  // namespace

// The same LibreOffice source as XLS and as XLSX: the same cells, sheet by
// sheet; as ODS, the same cells but for dates (ODS keeps its ISO texts) and
// the empty text of a formula (ODS does not store it).
TEST(XlsCells, LibreOfficeXlsGivesTheCellsOfItsXlsx) {
  // Both sheets are first held against written-out grids, as comparing two readers alone would
  // miss a mistake they share.
  EXPECT_EQ(read_xls_grid(xls_fixture("cells.xls"), "Formulas"), kFormulas);
  EXPECT_EQ(read_xls_grid(xls_fixture("cells.xls"), "Values"), kValues);
  for (auto name : {"cells", "cells_1904", "dates", "dates_1904", "features"}) {
    SCOPED_TRACE(name);
    auto xls = open_workbook(xls_fixture(std::string(name) + ".xls"));
    auto xlsx = open_workbook(xls_fixture(std::string(name) + ".xlsx"));
    ASSERT_TRUE(xls.ok()) << xls.error();
    ASSERT_TRUE(xlsx.ok()) << xlsx.error();
    ASSERT_EQ((*xls)->sheet_names(), (*xlsx)->sheet_names());
    for (const auto& sheet : (*xlsx)->sheet_names()) {
      SCOPED_TRACE(sheet);
      EXPECT_EQ(read_xls_grid(**xls, sheet), read_xls_grid(**xlsx, sheet));
    }
  }
  Grid ods = read_xls_grid(xls_fixture("cells.ods"), "Formulas");
  ASSERT_EQ(ods.size(), kFormulas.size());
  EXPECT_EQ(ods[2][1], "empty");
  ods[2][1] = "text ";
  for (size_t r = 0; r < ods.size(); ++r) {
    ods[r].pop_back();  // the dates
    EXPECT_EQ(ods[r], std::vector<std::string>(kFormulas[r].begin(), kFormulas[r].end() - 1)) << r;
  }
  Grid ods_values = read_xls_grid(xls_fixture("cells.ods"), "Values");
  ASSERT_EQ(ods_values.size(), kValues.size());
  for (size_t r = 0; r < ods_values.size(); ++r) {
    // Only the flag and number columns are compared; the three between them hold dates and times.
    EXPECT_EQ(ods_values[r].front(), kValues[r].front()) << r;
    EXPECT_EQ(ods_values[r].back(), kValues[r].back()) << r;
  }
}

namespace {

// Gives each test its own SQLite file and a manager connected to it under the id "s", which the
// import configs name. The manager is declared after the temporary directory and so is destroyed
// before it.
class XlsImport : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir / "data.db").string();
    kavrin::testing::sqlite3_cli(path, "SELECT 1;");
    auto connected = db.connect(ConnectionConfig{"s", "S", DbType::SQLite, path, 0, ""});
    ASSERT_TRUE(connected.ok()) << connected.error();
  }

  // Each report overwrites the one before, so after an import the two members hold its last
  // report. The lambda captures the fixture itself and must not outlive it.
  ImportProgressFn collect() {
    return [&](uint64_t, uint64_t, uint64_t, uint64_t errors, const std::string&, std::vector<std::string> log) {
      last_errors = errors;
      last_log = std::move(log);
    };
  }

  std::string rows(const std::string& table) {
    // quote() shows NULL as a bare word and texts in quotes, so a missing value cannot pass for an
    // empty text. Ordering by rowid keeps both tables in a comparable order.
    return kavrin::testing::sqlite3_cli(
        path, "SELECT quote(number), quote(text), quote(flag), quote(error), quote(\"when\") FROM " + table +
                  " ORDER BY rowid;");
  }

  kavrin::testing::TempDir dir;
  std::string path;
  DbManager db;
  uint64_t last_errors = 0;
  std::vector<std::string> last_log;
};

}  // namespace

// Both import paths store from the XLS file what they store from the XLSX file.
TEST_F(XlsImport, BothPathsStoreWhatTheXlsxGives) {
  for (auto kind : {"xlsx", "xls"}) {
    SCOPED_TRACE(kind);
    MultiSheetImportConfig multi;
    multi.connection_id = "s";
    multi.file_path = xls_fixture(std::string("cells.") + kind);
    multi.has_header = true;
    multi.sheet_mappings = {{"Formulas", std::string("multi_") + kind}, {"Values", std::string("values_") + kind}};
    ASSERT_TRUE(db.perform_multi_import(multi, collect()).ok());
    EXPECT_EQ(last_errors, 0u);
    // Seven data rows of Formulas and three of Values; the header rows do not count.
    EXPECT_EQ(last_log.back(), "Import finished. Success: 10, Errors: 0");

    ImportConfig single;
    single.connection_id = "s";
    single.file_path = multi.file_path;
    single.target_table = std::string("single_") + kind;
    single.sheet_name = "Formulas";
    single.has_header = true;
    single.column_mappings = {{"number", "number"}, {"text", "text"}, {"flag", "flag"}, {"error", "error"},
                              {"when", "when"}};
    ASSERT_TRUE(db.perform_import(single, collect()).ok());
    EXPECT_EQ(last_log.back(), "Import finished. Success: 7, Errors: 0");
  }
  // Checked below by its first two rows, cut at the second line break, and by its last row. The
  // text with a line break of its own comes only in the fifth row, so it does not disturb that
  // cut.
  const std::string multi = rows("multi_xls");
  EXPECT_EQ(multi, rows("multi_xlsx"));
  EXPECT_EQ(rows("single_xls"), rows("single_xlsx"));
  // Formula results as their values (a boolean as the word the preview shows,
  // the columns being TEXT), empty cells as NULL.
  EXPECT_EQ(multi.substr(0, multi.find('\n', multi.find('\n') + 1)),
            "'42'\t'abc'\t'true'\t'#DIV/0!'\t'2024-01-02 12:00:00'\n"
            "'-2.875'\t''\t'false'\t'#N/A'\t'2024-01-02 13:14:15.250'");
  EXPECT_TRUE(multi.ends_with("NULL\tNULL\tNULL\t'#NULL!'\tNULL\n"));
  EXPECT_EQ(kavrin::testing::sqlite3_cli(path, "SELECT * FROM values_xls ORDER BY rowid;"),
            kavrin::testing::sqlite3_cli(path, "SELECT * FROM values_xlsx ORDER BY rowid;"));
  EXPECT_EQ(kavrin::testing::sqlite3_cli(path, "SELECT flag, \"when\", time FROM values_xls ORDER BY rowid LIMIT 1;"),
            "true\t2024-01-02 13:14:15.250\t13:14:15.250\n");
}

// Error and boolean cells that are no formula's (LibreOffice writes none),
// dates from RK numbers, and a formula's text continued in a CONTINUE record,
// through the reader child.
TEST(XlsCells, CraftedWorkbookThroughTheReader) {
  kavrin::testing::TempDir dir;
  std::string records;
  // The first seven are the standard error codes, in the order of the first expected row. 0x99 is
  // not among them and must come out as #ERROR! without failing the sheet.
  const uint8_t codes[] = {0x00, 0x07, 0x0F, 0x17, 0x1D, 0x24, 0x2A, 0x2B, 0x99};
  for (uint16_t c = 0; c < std::size(codes); ++c) records += boolerr(0, c, codes[c], true);
  records += boolerr(1, 0, 1, false) + boolerr(1, 1, 0, false);
  // 45293.5 (an RK number stores its top 30 bits) and 4529350 hundredths.
  const double noon = 45293.5;
  uint64_t bits;
  std::memcpy(&bits, &noon, sizeof bits);
  // The high half of the double serves as the RK value with both flags clear. This works only for
  // a number short enough in binary: 45293.5 needs 17 significant bits, so the low half and the
  // two flag bits are all zero.
  records += rk(1, 2, kavrin::testing::kXfDateTime, static_cast<uint32_t>(bits >> 32));
  // Both flags are set: 4529350 is an integer to divide by 100, giving 45293.5, the same moment as
  // the cell before. The half day shows although the format is kXfDate.
  records += rk(1, 3, kavrin::testing::kXfDate, (4529350u << 2) | 0x03);
  records += rk(1, 4, kavrin::testing::kXfGeneral, (7u << 2) | 0x02);
  // Six characters are declared and three follow at one byte each. The CONTINUE record opens with
  // a flags byte of its own, here 1, so its three жs take two bytes each.
  records += formula(2, 0, 0, special_result(0, 0)) + string_record(6, false, "abc") +
             biff_record(0x003C, "\1" + utf16(u"жжж"));
  const auto file = dir / "crafted.xls";
  kavrin::testing::spit(file, kavrin::testing::compound_file_bytes(
                                  kavrin::testing::xls_workbook_stream({{"Crafted", records, 3, 9}})));
  EXPECT_EQ(read_xls_grid(file.string(), "Crafted"),
            (Grid{{"error #NULL!", "error #DIV/0!", "error #VALUE!", "error #REF!", "error #NAME?", "error #NUM!",
                   "error #N/A", "error #DATA!", "error #ERROR!"},
                  {"bool true", "bool false", "date 2024-01-02 12:00:00", "date 2024-01-02 12:00:00", "number 7",
                   "empty", "empty", "empty", "empty"},
                  {"text abcжжж", "empty", "empty", "empty", "empty", "empty", "empty", "empty", "empty"}}));

  // A damaged record is the sheet's error, and the import says so.
  const auto damaged = dir / "damaged.xls";
  kavrin::testing::spit(damaged, kavrin::testing::compound_file_bytes(kavrin::testing::xls_workbook_stream(
                                     {{"Crafted", boolerr(0, 0, 1, false) + formula(0, 1, 0, special_result(0, 0)) +
                                                      string_record(9, false, "abc"), 1, 2}})));
  auto book = open_workbook(damaged.string());
  // Opening succeeds: the damaged text is met only when the sheet is measured, and then the good
  // boolean before it does not keep the sheet from failing.
  ASSERT_TRUE(book.ok()) << book.error();
  auto area = measure_sheet(**book, "Crafted");
  ASSERT_FALSE(area.ok());
  EXPECT_EQ(area.error(),
            "Cannot read the sheet: the file is damaged (the text of the formula in row 1, column 2 is cut short)");
}

TEST(XlsCells, RecordsGiveTheirCellsOrSayWhatIsDamaged) {
  using kavrin::testing::kXfDate;
  using kavrin::testing::kXfTimeMs;
  struct Case {
    std::string name;
    // The records of each case follow the same globals from crafted(), which is why the messages
    // that name a byte all say 229. Longer globals would move that number.
    std::string records;
    // Either the cells in order, or one single entry that starts with "error: "; cells read before
    // a fault are not given.
    std::vector<std::string> cells;
  };
  // An inner stream with its own beginning (0x0809) and end (0x000A) inside the sheet's. Its
  // boolean at 5,5 must not appear, and reading must go on after its end, where the case adds a
  // real cell.
  const std::string chart = biff_record(0x0809, le16(0x0600) + le16(0x0020) + std::string(12, '\0')) +
                            boolerr(5, 5, 1, false) + biff_record(0x000A, "");
  // A quarter of a second is 0.25 / 86400 of a day, so 0.5 plus that is 12:00:00.250. The row of
  // number cells starts at column 2 and holds 45293 twice, but only the one with a date format is
  // listed. The text continued twice adds up to its five declared characters: é, then a and b,
  // then two жs. The text of 40000 characters carries one byte and still gives the limit's error,
  // so the limit comes before the check for missing characters.
  const std::vector<Case> cases = {
      {"a number formula, its date by its format",
       formula(0, 0, 0, le_double(2.5)) + formula(0, 1, kXfDate, le_double(45293.25)),
       {"0,0 number 2.5", "0,1 date 2024-01-02 06:00:00"}},
      {"booleans, errors and empty texts of formulas",
       formula(0, 0, 0, special_result(1, 1)) + formula(0, 1, 0, special_result(2, 0x2A)) +
           formula(0, 2, 0, special_result(3, 0)),
       {"0,0 bool true", "0,1 error #N/A", "0,2 text "}},
      {"a text result after a shared formula, two bytes a character",
       formula(0, 0, 0, special_result(0, 0)) + biff_record(0x04BC, std::string(10, '\0')) +
           string_record(2, true, utf16(u"日本")),
       {"0,0 text 日本"}},
      {"a text continued twice, switching widths",
       formula(0, 0, 0, special_result(0, 0)) + string_record(5, true, utf16(u"é")) +
           biff_record(0x003C, std::string("\0ab", 3)) +
           biff_record(0x003C, "\1" + utf16(u"жж")),
       {"0,0 text éabжж"}},
      {"a STRING record of no text formula is passed over", string_record(1, false, "x"), {}},
      {"number cells only where they show a date, milliseconds kept",
       biff_record(0x0203, biff_cell(0, 0, 0) + le_double(1.5)) +
           biff_record(0x0203, biff_cell(0, 1, kXfTimeMs) + le_double(0.5 + 0.25 / 86400)) +
           biff_record(0x00BD, le16(1) + le16(2) + le16(kXfDate) + le32((45293u << 2) | 2) + le16(0) +
                                   le32((45293u << 2) | 2) + le16(3)),
       {"0,1 date 12:00:00.250", "1,2 date 2024-01-02"}},
      {"the last record for a place wins, cells come in order",
       boolerr(3, 0, 1, false) + boolerr(1, 0, 0, false) + boolerr(3, 0, 0x07, true),
       {"1,0 bool false", "3,0 error #DIV/0!"}},
      {"an embedded chart's records are not cells", chart + boolerr(0, 0, 1, false), {"0,0 bool true"}},
      {"a formula cut short", biff_record(0x0006, biff_cell(0, 0, 0) + std::string(2, '\0')),
       {"error: the file is damaged (a formula at byte 229 is cut short)"}},
      {"a boolean cell cut short", biff_record(0x0205, biff_cell(0, 0, 0)),
       {"error: the file is damaged (a boolean or error cell at byte 229 is cut short)"}},
      {"a MULRK of half a cell", biff_record(0x00BD, le16(0) + le16(0) + le16(0) + le16(0)),
       {"error: the file is damaged (a row of number cells at byte 229 is cut short)"}},
      {"a text longer than its STRING record, with no CONTINUE",
       formula(0, 0, 0, special_result(0, 0)) + string_record(4, false, "abc"),
       {"error: the file is damaged (the text of the formula in row 1, column 1 is cut short)"}},
      {"half a character before the CONTINUE",
       formula(0, 0, 0, special_result(0, 0)) + string_record(2, true, "a") +
           biff_record(0x003C, std::string("\1b\0", 3)),
       {"error: the file is damaged (the text of the formula in row 1, column 1 is cut short)"}},
      {"a CONTINUE without its flags byte",
       formula(0, 0, 0, special_result(0, 0)) + string_record(2, false, "a") + biff_record(0x003C, ""),
       {"error: the file is damaged (the text of the formula in row 1, column 1 is cut short)"}},
      {"a text formula without its STRING", formula(2, 3, 0, special_result(0, 0)) + boolerr(2, 4, 1, false),
       {"error: the file is damaged (the text of the formula in row 3, column 4 is missing)"}},
      {"a text formula at the sheet's end", formula(2, 3, 0, special_result(0, 0)),
       {"error: the file is damaged (the text of the formula in row 3, column 4 is missing)"}},
      {"a text over the cell's limit", formula(0, 0, 0, special_result(0, 0)) + string_record(40000, false, "a"),
       {"error: the text of the formula in row 1, column 1 is over the limit of 32767 characters"}},
      {"a result of no known kind", formula(0, 0, 0, special_result(9, 0)),
       {"error: the file is damaged (the formula in row 1, column 1 has a result of an unknown kind)"}},
      {"a cell past the last column", boolerr(0, 20000, 1, false),
       {"error: the file is damaged (a cell in column 20001, past the last column)"}},
      {"a record longer than the stream", le16(0x0205) + le16(0xFFFF) + "abc",
       {"error: the file is damaged (a record at byte 229 runs past the end of the workbook)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_cells(c.records), c.cells);
  }

  // A sheet offset that names no sheet's start.
  auto c = crafted("");
  EXPECT_FALSE(read_xls_sheet_cells(c.stream, c.globals, 3).ok());
  EXPECT_EQ(read_xls_sheet_cells(c.stream, c.globals, static_cast<uint32_t>(c.stream.size()) + 100).error(),
            "the file is damaged (a sheet does not begin where the workbook says)");
  // The globals: the date system, names, protection.
  auto stream = kavrin::testing::xls_workbook_stream({{"Ünï", "", 1, 1}, {"Two", "", 1, 1}}, true);
  auto globals = read_xls_globals(stream);
  ASSERT_TRUE(globals.ok()) << globals.error();
  EXPECT_TRUE(globals->is_1904);
  ASSERT_EQ(globals->sheets.size(), 2u);
  EXPECT_EQ(globals->sheets[1].name, "Two");
  // The first 20 bytes are the opening record, four of header and sixteen of body. The 0x002F
  // record after it has an empty body, so its presence alone means a password.
  EXPECT_EQ(read_xls_globals(stream.substr(0, 20) + biff_record(0x002F, "")).error(), "it is protected by a password");
  EXPECT_EQ(read_xls_globals("").error(), "the file is damaged (no BIFF8 workbook globals)");
}

TEST(XlsCells, CompoundFilesAreReadWithinTheirOwnBounds) {
  kavrin::testing::TempDir dir;
  auto read = [&](const std::string& bytes, std::string_view name = "Workbook") {
    kavrin::testing::spit(dir / "f.xls", bytes);
    return read_compound_stream((dir / "f.xls").string(), name);
  };
  // Compound files keep streams under 4096 bytes in small sectors with a table of their own, so
  // the two sizes lie on either side of that limit.
  const std::string big(5000, 'b'), small(100, 's');
  for (const auto& stream : {big, small}) {
    auto got = read(kavrin::testing::compound_file_bytes(stream));
    ASSERT_TRUE(got.ok()) << got.error();
    // The result has two layers: a failed one is a damaged file, an empty optional is a readable
    // file without a stream of that name.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, stream);
  }
  auto other = read(kavrin::testing::compound_file_bytes(small), "Book");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_FALSE(other->has_value());
  auto any_case = read(kavrin::testing::compound_file_bytes(small), "WORKBOOK");
  ASSERT_TRUE(any_case.ok() && any_case->has_value());

  // Damage, by the place in the file (sector 0 the FAT at 512, sector 1 the
  // directory at 1024, the stream's entry at 1152).
  auto patched = [](std::string bytes, size_t at, const std::string& with) {
    // Overwrites without changing the length, so the other offsets stay right; the bytes are a
    // copy, and the original file string is not touched.
    return bytes.replace(at, with.size(), with);
  };
  // 5000 bytes need ten sectors of 512, chained from sector 2 on, after the FAT and the directory.
  const std::string file = kavrin::testing::compound_file_bytes(big);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // A FAT entry has four bytes, so 512 + 4 * 2 is the entry of sector 2, and setting it to 2 makes
  // that sector follow itself. 0xFFFFFFFE ends a chain: in the entry of sector 3 it leaves two
  // sectors, 1024 bytes, for a stream of 5000. In the stream's directory entry 0x78 is the size,
  // and 0x44 and 0x48 name its two siblings; 1 is the entry's own number, so it would be reached
  // twice.
  const std::vector<Case> cases = {
      {"a chain into itself", patched(file, 512 + 4 * 2, le32(2)), "a sector chain runs in a loop"},
      {"a chain past the file", patched(file, 512 + 4 * 3, le32(5000)), "a sector chain leaves the file"},
      {"a chain that ends early", patched(file, 512 + 4 * 3, le32(0xFFFFFFFE)), "a stream is shorter than its size"},
      {"a stream larger than the file", patched(file, 1152 + 0x78, le32(0x7FFFFFFF)), "a stream larger than the file"},
      {"a directory entry named twice", patched(file, 1152 + 0x44, le32(1)),
       "a directory entry is named twice or does not exist"},
      {"a directory entry that does not exist", patched(file, 1152 + 0x48, le32(77)),
       "a directory entry is named twice or does not exist"},
      {"more FAT sectors than the file has", patched(file, 0x2C, le32(1000)), "more FAT sectors than the file has"},
      {"a FAT sector outside the file", patched(file, 0x4C, le32(900)), "a FAT sector outside the file"},
      {"an unknown sector size", patched(file, 0x1E, le16(20)), "an unknown header"},
      {"no signature", patched(file, 0, "PK"), "no compound file signature"},
      {"only a header's part", file.substr(0, 300), "it is shorter than its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "the file is damaged (" + c.error + ")");
  }
  // A file whose last sector stops short still gives its stream.
  auto cut = read(file.substr(0, file.size() - 300));
  ASSERT_TRUE(cut.ok()) << cut.error();
  // The size stays the declared 5000. That is nine sectors and 392 bytes of a tenth, which is
  // padded by 120, so removing 300 bytes loses 180 of the stream and keeps 4820, more than the
  // 4800 compared next.
  EXPECT_EQ((*cut)->size(), big.size());
  EXPECT_EQ((*cut)->substr(0, 4800), big.substr(0, 4800));
}
