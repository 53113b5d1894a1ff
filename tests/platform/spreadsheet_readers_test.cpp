// The spreadsheet and CSV readers on files written by real office programs
// (LibreOffice, XlsxWriter: see tests/fixtures/spreadsheet/make_fixtures.sh).
#include "source_dir.hpp"
#include <gtest/gtest.h>

#include "db_manager/file_preview.hpp"
#include "platform/spreadsheet/csv_reader.hpp"
#include "platform/spreadsheet/date_formats.hpp"
#include "platform/spreadsheet/sheet_rectangle.hpp"
#include "support/sheet_grid.hpp"
#include "support/spreadsheet_reference.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stop_token>

#include <fmt/format.h>
#include <xlsxwriter.h>

using namespace kavrin;
using namespace kavrin::sheet;

namespace {

std::string fixture(const std::string& name) { return kavrin::testing::spreadsheet_fixture(name); }

using Grid = kavrin::testing::SheetGrid;

// Turns a sheet into rows of the texts that cell_text() gives, which lets the tests below write
// their expected cells as plain strings. The cell type is spelled with its namespace because both
// kavrin and kavrin::sheet are open here.
Grid read_grid(Workbook& book, const std::string& sheet) {
  return kavrin::testing::read_sheet_grid(book, sheet, [](const sheet::Cell& c) { return cell_text(c); });
}

const std::vector<std::string> kHeader = {"Name", "Amount", "When", "Time", "Flag", "Ratio", "Double", "Err", "Note"};
// As wide as the header: rows of a grid are filled up to the used range's nine columns, so an
// empty row is nine empty texts and not an empty vector.
const std::vector<std::string> kEmptyRow(9, "");
const std::vector<std::string> kMergedRow = {"merged", "wide", "", "7", "", "", "", "", ""};

}  // namespace

TEST(SpreadsheetReaders, LibreOfficeWorkbooksGiveTheCellTextsOfEachKind) {
  // Just the two data rows are given per file, since these are where the formats differ: ODS gives
  // "PT12H00M00S" for the time that XLSX and XLS give as "12:00:00". The header, the empty row and
  // the merged row are shared by the three files.
  struct Case {
    std::string file;
    std::vector<std::string> row1, row2;
  };
  const std::vector<Case> cases = {
      // XLSX: dates and times as ISO texts by their styles, cached formula values, error cells.
      {"features.xlsx",
       {"Zoë Ångström", "42", "2024-01-01", "12:00:00", "true", "0.25", "84", "#DIV/0!", ""},
       {"李雷", "-1.5", "2024-01-01 12:00:00", "06:00:00", "false", "1234567.125", "-3", "#N/A", "two\nlines"}},
      // ODS: dates and times as the ISO texts the file stores.
      {"features.ods",
       {"Zoë Ångström", "42", "2024-01-01", "PT12H00M00S", "true", "0.25", "84", "#DIV/0!", ""},
       {"李雷", "-1.5", "2024-01-01T12:00:00", "PT06H00M00S", "false", "1234567.125", "-3", "#N/A", "two\nlines"}},
      // XLS: as XLSX.
      {"features.xls",
       {"Zoë Ångström", "42", "2024-01-01", "12:00:00", "true", "0.25", "84", "#DIV/0!", ""},
       {"李雷", "-1.5", "2024-01-01 12:00:00", "06:00:00", "false", "1234567.125", "-3", "#N/A", "two\nlines"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto book = open_workbook(fixture(c.file));
    ASSERT_TRUE(book.ok()) << book.error();
    EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"People", "Offset", "Empty"}));
    Grid grid = read_grid(**book, "People");
    ASSERT_EQ(grid.size(), 5u);
    EXPECT_EQ(grid[0], kHeader);
    EXPECT_EQ(grid[1], c.row1);
    EXPECT_EQ(grid[2], c.row2);
    EXPECT_EQ(grid[3], kEmptyRow);  // an empty row inside the data stays a row
    EXPECT_EQ(grid[4], kMergedRow);
    // The used range starts at C3; positions count from there.
    EXPECT_EQ(read_grid(**book, "Offset"), (Grid{{"a", "b"}, {"1", "2"}, {"3", ""}}));
    EXPECT_TRUE(read_grid(**book, "Empty").empty());
    Grid ignored;
    // An unknown sheet is an error, while the sheet "Empty" just above is read without one and
    // gives no rows. Callers can thus tell a wrong name from a sheet without cells.
    auto missing = measure_sheet(**book, "Nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Worksheet 'Nope' not found");
  }
}

TEST(SpreadsheetReaders, XlsxWriterFeatures) {
  // Rich-text runs, cached formula results, a date in the 1904 system, an
  // elapsed-time format, booleans and an error result.
  auto book = open_workbook(fixture("xlsxwriter_features.xlsx"));
  ASSERT_TRUE(book.ok()) << book.error();
  // One column with a feature in each row below the header. "36:00:00" shows that an elapsed time
  // runs on past 24 hours and does not wrap to 12:00:00, and the error result comes out as its own
  // text.
  EXPECT_EQ(read_grid(**book, "Rich"),
            (Grid{{"text"}, {"plain bold tail"}, {"2"}, {"ab"}, {"2024-01-01"}, {"36:00:00"}, {"true"}, {"#DIV/0!"}}));
  // Inline strings of the constant-memory mode.
  auto inline_book = open_workbook(fixture("xlsxwriter_inline.xlsx"));
  ASSERT_TRUE(inline_book.ok()) << inline_book.error();
  EXPECT_EQ(read_grid(**inline_book, "Inline"), (Grid{{"k", "v"}, {"é", "1"}, {"x", "2"}}));
}

// The same date, date-time, time and number cells written by LibreOffice in
// each format and in both date systems, and by openpyxl in the 1904 system.
TEST(SpreadsheetReaders, DateCellsGiveIsoTextsInBothDateSystems) {
  // The two date systems number the same day 1462 apart: 2024-01-02 is 45293 in one and 43831 in
  // the other. The last column holds 45293 as a plain number and must stay "45293" in both, so the
  // shift and the date text may touch only cells styled as dates.
  const Grid expected = {{"d", "dt", "t", "n"},
                         {"2024-01-02", "2024-01-02 13:14:15.250", "13:14:15", "45293"},
                         {"1999-12-31", "2024-02-29 00:00:00", "00:00:01", "0.5"},
                         {"2000-02-29", "1970-01-01 00:00:01", "23:59:59", "-3"}};
  // ODS keeps the texts it stores: date-times with a "T" (a midnight one as a
  // date), times as durations.
  const Grid ods = {{"d", "dt", "t", "n"},
                    {"2024-01-02", "2024-01-02T13:14:15.25", "PT13H14M15S", "45293"},
                    {"1999-12-31", "2024-02-29", "PT00H00M01S", "0.5"},
                    {"2000-02-29", "1970-01-01T00:00:01", "PT23H59M59S", "-3"}};
  const std::vector<std::pair<std::string, const Grid*>> cases = {
      {"dates.xlsx", &expected},      {"dates_1904.xlsx", &expected},    {"openpyxl_dates_1904.xlsx", &expected},
      {"dates.xls", &expected},       {"dates_1904.xls", &expected},     {"dates.ods", &ods}};
  for (const auto& [file, grid] : cases) {
    SCOPED_TRACE(file);
    auto book = open_workbook(fixture(file));
    ASSERT_TRUE(book.ok()) << book.error();
    EXPECT_EQ(read_grid(**book, "Dates"), *grid);
    // The preview shows the same texts.
    auto preview = file_preview(fixture(file), std::nullopt, std::nullopt);
    ASSERT_TRUE(preview.ok()) << preview.error();
    // The preview takes the sheet's first row for its column names, so its row 0 is row 1 of the
    // grid.
    EXPECT_EQ(preview->rows.at(0), grid->at(1));
  }
}

TEST(SpreadsheetReaders, SerialDayNumbersAndTheirShapes) {
  // A serial is a count of days with the time of day as its fraction. No text means that the
  // serial stands for no date that can be shown.
  struct Case {
    double serial;
    DateShape shape;
    bool is_1904;
    std::optional<std::string> text;
  };
  // In the 1900 system serial 60 is a day that does not exist, so 59 is 28 February and 61 is 1
  // March, and a conversion needs a different base on each side of it. Fractions are rounded to
  // the millisecond: 0.5515653935 of a day is 47655.25 seconds, which is 13:14:15.250, and 1.4 ms
  // becomes .001. Serial 2958465 is the last day of the year 9999, so the next one has no text.
  const std::vector<Case> cases = {
      {1, DateShape::Date, false, "1900-01-01"},
      {59, DateShape::Date, false, "1900-02-28"},
      {60, DateShape::Date, false, std::nullopt},  // 29 February 1900, which never was
      {61, DateShape::Date, false, "1900-03-01"},
      {45293, DateShape::Date, false, "2024-01-02"},
      {45293.5, DateShape::Date, false, "2024-01-02 12:00:00"},  // a time of day is kept
      {45293, DateShape::DateTime, false, "2024-01-02 00:00:00"},
      {0, DateShape::Date, true, "1904-01-01"},
      {43831.5515653935, DateShape::DateTime, true, "2024-01-02 13:14:15.250"},
      {0.999988425925926, DateShape::Time, false, "23:59:59"},
      {1.0 / 86400 / 1000 * 1.4, DateShape::Time, false, "00:00:00.001"},
      {45293.25, DateShape::Time, false, "2024-01-02 06:00:00"},  // a time past the first day keeps its date
      {1.5, DateShape::Elapsed, false, "36:00:00"},
      {-1, DateShape::Date, false, std::nullopt},
      {2958465, DateShape::Date, false, "9999-12-31"},
      {2958466, DateShape::Date, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serial_date_text(c.serial, c.shape, c.is_1904), c.text) << c.serial;
  }
  // The shape comes from the letters of the format code outside brackets and quotes. "[Red]0.0" is
  // no date although its colour name has a "d", while "[h]" is a bracket that does count and makes
  // the time an elapsed one.
  const std::vector<std::pair<std::string, std::optional<DateShape>>> shapes = {
      {"yyyy\\-mm\\-dd", DateShape::Date},  {"mmm", DateShape::Date},
      {"hh:mm:ss", DateShape::Time},          {"h:mm AM/PM", DateShape::Time},
      {"yyyy-mm-dd hh:mm:ss.000", DateShape::DateTime},
      {"[h]:mm", DateShape::Elapsed},         {"[Red]0.0", std::nullopt},
      {"General", std::nullopt}};
  for (const auto& [code, shape] : shapes) EXPECT_EQ(date_shape(code), shape) << code;
  // A cell may use a built-in format by its number alone, with no code in the file to look at, so
  // these shapes must be known by id.
  EXPECT_EQ(builtin_date_shape(14), DateShape::Date);
  EXPECT_EQ(builtin_date_shape(21), DateShape::Time);
  EXPECT_EQ(builtin_date_shape(22), DateShape::DateTime);
  EXPECT_EQ(builtin_date_shape(46), DateShape::Elapsed);
  EXPECT_EQ(builtin_date_shape(2), std::nullopt);
}

// An import that is stopped while its file is first read ends that reading.
TEST(SpreadsheetReaders, AStoppedMeasureOrScanEndsWithTheStoppedText) {
  std::stop_source stop;
  // The stop is requested before any reading starts, so the result does not depend on how fast the
  // files are read.
  stop.request_stop();
  for (auto name : {"features.xlsx", "features.ods"}) {
    SCOPED_TRACE(name);
    auto book = open_workbook(fixture(name));
    ASSERT_TRUE(book.ok()) << book.error();
    // Opening the book takes no token and succeeds above; it is the walk over the cells that has
    // to look at the token and end with the stopped text in place of an area.
    auto area = measure_sheet(**book, (*book)->sheet_names().front(), UINT64_MAX, stop.get_token());
    ASSERT_FALSE(area.ok());
    EXPECT_EQ(area.error(), kReadingStoppedText);
  }
  kavrin::testing::TempDir dir;
  kavrin::testing::spit(dir / "a.csv", "a,b\n1,2\n");
  auto reader = CsvReader::open((dir / "a.csv").string(), ',');
  ASSERT_TRUE(reader.ok()) << reader.error();
  std::vector<std::string> first;
  // Even a file of eight bytes must end this way: the scan may not finish first and return a count
  // just because the file is short.
  auto rows = (*reader)->scan(first, stop.get_token());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), kReadingStoppedText);
}

TEST(SpreadsheetReaders, BrokenFilesAreErrorsNotCrashes) {
  kavrin::testing::TempDir dir;
  kavrin::testing::spit(dir / "junk.xlsx", "not a zip");
  // Starts with the signature of a zip entry and then breaks off, so a check of the first bytes
  // alone would let it through. The plain texts beside it fail at the signature already.
  kavrin::testing::spit(dir / "junk.ods", "PK\x03\x04 short");
  kavrin::testing::spit(dir / "junk.xls", "nothing");
  for (auto name : {"junk.xlsx", "junk.ods", "junk.xls", "missing.xlsx"}) {
    auto book = open_workbook((dir / name).string());
    ASSERT_FALSE(book.ok()) << name;
    // A match at index 0 means that the message starts with this prefix. What follows depends on
    // the reader and is left open.
    EXPECT_EQ(book.error().rfind("Cannot open workbook: ", 0), 0u) << book.error();
  }
  auto csv = open_workbook((dir / "a.csv").string());
  ASSERT_FALSE(csv.ok());
  // Invalid UTF-8 inside a sheet's XML is the XML reader's error.
  auto bad = open_xlsx_bytes(std::string());
  EXPECT_FALSE(bad.ok());
}

TEST(SpreadsheetReaders, NumberTextAndDateFormats) {
  // A number is written as a plain decimal, never with an exponent in these cases, and with digits
  // enough to give the same double back: 0.1 + 0.2 needs seventeen of them. Whole numbers have no
  // decimal point, and negative zero loses its sign.
  const std::vector<std::pair<double, std::string>> numbers = {
      {1, "1"}, {0.25, "0.25"}, {-1.5, "-1.5"}, {45292.5, "45292.5"}, {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"}, {-0.0, "0"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(number_text(v), text) << v;

  for (auto code : {"yyyy-mm-dd", "d/m/yy h:mm", "[h]:mm:ss", "[$-409]mmmm d, yyyy", "hh:mm AM/PM", "[Red]dd"}) {
    EXPECT_TRUE(is_date_format(code)) << code;
  }
  // Letters that would mean a date do not count when they are quoted, escaped or part of a colour
  // name: the "d" of "days", of "\d0" and of "[Red]". "E" in "0.00E+00" is an exponent. Without
  // these rules, plain amounts would be shown as dates.
  for (auto code : {"General", "0.00", "\"TRUE\";\"TRUE\";\"FALSE\"", "#,##0 \"days\"", "0.00E+00", "[Red]0.0",
                    "\\d0", "@"}) {
    EXPECT_FALSE(is_date_format(code)) << code;
  }
  EXPECT_TRUE(is_builtin_date_format(14));
  EXPECT_TRUE(is_builtin_date_format(47));
  EXPECT_FALSE(is_builtin_date_format(2));
}

namespace {

// Drains a reader through next(), which refills the same `fields` for each record and gives false
// at the end. The record is therefore copied into the result. An error drops the records read
// before it, so the caller gets either the whole file or the error.
Result<std::vector<std::vector<std::string>>> read_records(const std::string& bytes, char delimiter) {
  KAVRIN_TRY(reader, CsvReader::from_bytes(bytes, delimiter));
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> fields;
  while (true) {
    KAVRIN_TRY(more, reader->next(fields));
    if (!more) break;
    out.push_back(fields);
  }
  return out;
}

// The records as next() reads them; the scan that counts them without
// keeping them must agree on the count, the first record and the error.
Result<std::vector<std::vector<std::string>>> csv_records(const std::string& bytes, char delimiter = ',') {
  auto records = read_records(bytes, delimiter);
  // A second reader over the same bytes, because a reader moves forward through its input and
  // cannot be counted after it was drained.
  auto reader = CsvReader::from_bytes(bytes, delimiter);
  std::vector<std::string> first;
  auto scanned = reader.value()->scan(first);
  if (records.ok()) {
    EXPECT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_EQ(scanned.value(), records->size());
    EXPECT_EQ(first, records->empty() ? std::vector<std::string>{} : records->front());
  } else {
    // The words "no error" stand in when the scan passes, so a scan that accepts what next()
    // refused fails this comparison and shows which side differed.
    EXPECT_EQ(scanned.ok() ? std::string("no error") : scanned.error(), records.error());
  }
  return records;
}

}  // namespace

TEST(CsvReader, Dialect) {
  using Records = std::vector<std::vector<std::string>>;
  struct Case {
    std::string input;
    char delimiter;
    Records expected;
  };
  // Once a quoted field is closed, the text up to the next delimiter is taken as it stands, quotes
  // included: "a"b"c" reads as a, then b"c", together ab"c". Inside the quotes a doubled quote is
  // one quote, so "a"""x is a, a quote, the closing quote and x, giving a"x. A lone "\r" ends a
  // record, and a delimiter at the end of a line makes one more, empty field.
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"a;b\r\n1;2\r\n", ';', {{"a", "b"}, {"1", "2"}}},
      {"a,b\r1,2", ',', {{"a", "b"}, {"1", "2"}}},
      {"a,b\n\n\n1,2\n\n", ',', {{"a", "b"}, {"1", "2"}}},                     // empty lines skipped
      {" a , b \n", ',', {{" a ", " b "}}},                                     // nothing trimmed
      {"\"x,y\",\"say \"\"hi\"\"\"\n\"multi\nline\",\n", ',', {{"x,y", "say \"hi\""}, {"multi\nline", ""}}},
      {"a\tb\n", '\t', {{"a", "b"}}},
      {"\xEF\xBB\xBFid,name\n", ',', {{"id", "name"}}},  // a byte-order mark is no part of the first name
      {"\xEF\xBB\xBF", ',', {}},
      {"a\nb\"c\n\"d\"\n", ',', {{"a"}, {"b\"c"}, {"d"}}},  // a stray quote after the first record
      {"a,\"\"\n,\n\"\",x", ',', {{"a", ""}, {"", ""}, {"", "x"}}},
      // Text after a closing quote goes on unquoted, as Python's csv reads
      // it; the records after it stay records.
      {"q,w\n\"To be\" or not,x\n1,2\n3,4\n", ',', {{"q", "w"}, {"To be or not", "x"}, {"1", "2"}, {"3", "4"}}},
      {"\"a\"b\"c\",d\n\"a\" ,b\r\n", ',', {{"ab\"c\"", "d"}, {"a ", "b"}}},
      {"\"a\"\"\"x;\"\"y\rz;w\n", ';', {{"a\"x", "y"}, {"z", "w"}}},
  };
  for (const auto& c : cases) {
    auto records = csv_records(c.input, c.delimiter);
    ASSERT_TRUE(records.ok()) << records.error();
    EXPECT_EQ(*records, c.expected) << c.input;
  }
}

// Files of hundreds of kilobytes, records crossing the reader's buffers, with
// quotes where they belong and (in some) where they do not: the records are
// those Python's csv module reads.
TEST(CsvReader, LongFilesReadAsPythonsCsvReadsThem) {
  uint64_t seed = 42;
  auto next = [&] {
    // A linear congruential generator with a fixed seed, so each run makes the same files. The
    // shift keeps the upper 31 bits, since the low bits of such a generator repeat after short
    // periods.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  kavrin::testing::TempDir dir;
  std::vector<kavrin::testing::CsvFile> files;
  for (int variant = 0; variant < 6; ++variant) {
    // Variants 0 to 2 have quotes only where they belong, 3 to 5 also stray ones. Each record gets
    // three fields, so a width error can only come from a misread quote or line end.
    const bool stray = variant >= 3;
    std::string file;
    while (file.size() < 300000) {
      for (int f = 0; f < 3; ++f) {
        if (f) file += ',';
        switch (next() % 6) {
          case 0: break;  // empty
          case 1: file += "\"" + std::string(next() % 9000, 'q') + "\""; break;  // long, across buffers
          case 2: file += "\"a \"\"b\"\",\r\nc\""; break;
          case 3: file += std::to_string(next()); break;
          case 4: file += std::string(next() % 5000, 'u'); break;
          default: file += "x y"; break;
        }
        // The stray text is put behind whatever the field already holds. After the quoted field
        // "qq" the piece "c"d makes a doubled quote, so the field reads qq"cd; after an unquoted
        // one its quotes are plain characters. Neither piece leaves a field open, which would
        // swallow the records after it.
        if (stray && next() % 40 == 0) file += next() % 2 ? "a\"b" : "\"c\"d";
      }
      // Mixes the three line ends within one file. "\r\n\n" also leaves a blank line behind, which
      // the reader must skip without counting it as a record.
      file += next() % 3 ? "\n" : next() % 2 ? "\r\n\n" : "\r";
    }
    if (variant % 2) file.pop_back();  // no line end after the last record
    files.push_back({dir / fmt::format("{}.csv", variant), ','});
    kavrin::testing::spit(files.back().path, file);
  }
  auto python = kavrin::testing::python_csv(files, dir.path());
  ASSERT_EQ(python.size(), files.size());
  for (size_t variant = 0; variant < files.size(); ++variant) {
    SCOPED_TRACE(variant);
    ASSERT_TRUE(python[variant].records) << python[variant].error;
    std::vector<std::vector<std::string>> expected;
    for (auto& record : *python[variant].records) {
      if (!record.empty()) expected.push_back(std::move(record));  // blank lines are skipped
    }
    // Goes through csv_records(), so the counting scan is held to the same long files as next().
    auto got = csv_records(kavrin::testing::slurp(files[variant].path));
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), expected.size());
    // Stops at the first record that differs, since fields here are up to thousands of characters
    // long and one shifted record would make the later ones differ too.
    for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i], expected[i]) << "record " << i + 1;
  }
}

TEST(CsvReader, RefusesBadRecordsWithTheirNumber) {
  // Records are numbered from 1. The last two cases fix the order of the checks: an unclosed quote
  // is reported before bad UTF-8, and bad UTF-8 before a wrong width, as that second record has
  // two fields where the first has one and is still refused for its text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a,b\n1,2\n3\n", "CSV error in record 3: found 1 fields, expected 2"},
      {"a,b\n1,2,3\n", "CSV error in record 2: found 3 fields, expected 2"},
      {"a,b\n\xff\xfe,2\n", "CSV error in record 2: the text is not valid UTF-8"},
      {"a,b\n\"open,2\n", "CSV error in record 2: a quoted field is not closed"},
      // A file that ends inside a record fails for that before its text is judged.
      {"aq\r\x80,\",\"\"q1", "CSV error in record 2: a quoted field is not closed"},
      // Text after the closing quote ends that field, and so the record.
      {"aq\r\x80,\",\"\"q1\"a", "CSV error in record 2: the text is not valid UTF-8"},
  };
  for (const auto& [input, error] : cases) {
    auto records = csv_records(input);
    ASSERT_FALSE(records.ok()) << input;
    EXPECT_EQ(records.error(), error);
  }
  // No delimiter and an empty one both mean a comma, so a form field left blank works like one not
  // sent.
  EXPECT_EQ(csv_delimiter(std::nullopt).value(), ',');
  EXPECT_EQ(csv_delimiter(std::string()).value(), ',');
  EXPECT_EQ(csv_delimiter(std::string(";")).value(), ';');
  // "§" and "é" are one character each but two bytes in UTF-8, so the delimiter is judged by its
  // bytes.
  for (auto bad : {"§", ";;", "é"}) {
    auto refused = csv_delimiter(std::string(bad));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Delimiter must be a single ASCII character");
  }
}

TEST(FilePreview, FirstRowsOfEachKind) {
  kavrin::testing::TempDir dir;
  std::string csv;
  for (int i = 0; i < 25; ++i) csv += std::to_string(i) + ";x" + std::to_string(i) + "\n";
  kavrin::testing::spit(dir / "lines.CSV", csv);
  auto preview = file_preview((dir / "lines.CSV").string(), std::nullopt, std::string(";"));
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(preview->columns, (std::vector<std::string>{"0", "x0"}));
  ASSERT_EQ(preview->rows.size(), 10u);
  EXPECT_EQ(preview->rows.back(), (std::vector<std::string>{"10", "x10"}));
  // A CSV file has no sheets, which the preview tells by no list at all, not by an empty one.
  EXPECT_FALSE(preview->sheets.has_value());

  auto book = file_preview(fixture("features.xlsx"), std::nullopt, std::nullopt);
  ASSERT_TRUE(book.ok()) << book.error();
  EXPECT_EQ(book->columns, kHeader);
  // The sheet "People" has five rows; the header is taken for the names, and the empty row counts
  // among the four left.
  EXPECT_EQ(book->rows.size(), 4u);
  EXPECT_EQ(book->sheets, (std::vector<std::string>{"People", "Offset", "Empty"}));
  auto offset = file_preview(fixture("features.ods"), std::string("Offset"), std::nullopt);
  ASSERT_TRUE(offset.ok()) << offset.error();
  EXPECT_EQ(offset->columns, (std::vector<std::string>{"a", "b"}));
  auto empty = file_preview(fixture("features.xls"), std::string("Empty"), std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->columns.empty() && empty->rows.empty());

  kavrin::testing::spit(dir / "a.txt", "x");
  // The kind of a file is judged by its ending before anything is opened: the path without an
  // ending below does not exist, yet gets this same message and not one about opening.
  EXPECT_EQ(file_preview((dir / "a.txt").string(), std::nullopt, std::nullopt).error(), "Unsupported file format");
  EXPECT_EQ(file_preview((dir / "none").string(), std::nullopt, std::nullopt).error(), "Unsupported file format");
  auto no_sheet = file_preview(fixture("features.xlsx"), std::string("Nope"), std::nullopt);
  EXPECT_EQ(no_sheet.error(), "Worksheet 'Nope' not found");
}

namespace {

// Bounds small enough for a short text to pass them. The error texts and the sizes in the tests
// below are built on these numbers (51 strings against 50, 101 bytes against 100), so a change
// here must be carried through there.
ReadLimits tight_limits() {
  ReadLimits limits;
  limits.cell_text_bytes = 100;
  limits.row_text_bytes = 1000;
  limits.xml_token_bytes = 4096;
  limits.shared_strings = 50;
  limits.repeated_cells = 10000;
  limits.repeated_text_bytes = 50000;
  limits.inflated_ratio = 20;
  limits.inflated_floor_bytes = 256 * 1024;
  limits.row_cells = 20;
  limits.xml_depth = 64;
  limits.sheets = 20;
  limits.sheet_names_bytes = 1000;
  return limits;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The least a worksheet part needs for its rows. The text is put in unchecked, so the tests can
// also pass broken or unclosed elements.
std::string xlsx_sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }

// A workbook part listing `count` sheets named `name` and a number, all of the one part.
std::string xlsx_workbook(size_t count, const std::string& name = "S") {
  // The names are S0, S1 and so on, so a count of 20 ends at S19. With the same relationship id in
  // each entry, many sheets cost the file one part.
  std::string sheets;
  for (size_t i = 0; i < count; ++i) sheets += fmt::format("<sheet name=\"{}{}\" r:id=\"rId1\"/>", name, i);
  return "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" +
         sheets + "</sheets></workbook>";
}

std::string ods_content(const std::string& rows) {
  // The namespaces are declared here so that the rows can use their prefixes. The rows go inside
  // an open table, which a test may close itself to add more tables.
  return "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>"
         "<table:table table:name=\"S\">" + rows + "</table:table></office:spreadsheet></office:body>"
         "</office:document-content>";
}

// Opens and reads every sheet whole; the first error.
Status read_all(const std::string& kind, std::string bytes, const ReadLimits& limits) {
  // The two kinds take different input: for "xlsx" the bytes are a finished file, for "ods" they
  // are the content part, which is packed into a file here.
  auto book = kind == "xlsx" ? open_xlsx_bytes(std::move(bytes), limits)
                             : open_ods_bytes(kavrin::testing::ods_bytes(bytes), limits);
  if (!book.ok()) return std::move(book).take_error();
  for (const auto& name : (*book)->sheet_names()) {
    // A bound can be passed while the book is opened or only when a sheet is walked, so both steps
    // are tried and the first to fail gives the error.
    auto area = measure_sheet(**book, name);
    if (!area.ok()) return std::move(area).take_error();
  }
  return {};
}

}  // namespace

TEST(SpreadsheetReaders, HostileSizesFailNamingTheirBound) {
  struct Case {
    std::string name, kind, bytes, error;
  };
  // Eleven references to one string of 100 bytes keep each cell at its bound and store the string
  // once, yet the row's text comes to 1100 bytes against 1000. The row's bound therefore has to
  // count the text that the references stand for.
  const std::string shared_ref = "<c t=\"s\"><v>0</v></c>";
  // Small inputs stand for large amounts: 1048576 repeated rows of 16384 repeated cells are over
  // 17 billion cells, and 1000 rows of 90 bytes are 90000 bytes against 50000. Eleven CDATA pieces
  // of ten bytes pass the cell's bound only in sum, as do two runs of 99 spaces. The deep cases
  // leave their elements open, so the depth has to be refused as the elements start, before the
  // missing ends are noticed.
  const std::vector<Case> cases = {
      {"many shared strings", "xlsx",
       kavrin::testing::xlsx_bytes(xlsx_sheet(""), "<sst>" + repeat("<si/>", 51) + "</sst>"),
       "the count of shared strings is over the limit of 50"},
      {"long shared string", "xlsx",
       kavrin::testing::xlsx_bytes(xlsx_sheet(""), "<sst><si><t>" + std::string(101, 'x') + "</t></si></sst>"),
       "one shared string's text is over the limit of 100 bytes"},
      {"long inline string", "xlsx",
       kavrin::testing::xlsx_bytes(
           xlsx_sheet("<row><c t=\"inlineStr\"><is><t>" + repeat("<![CDATA[0123456789]]>", 11) + "</t></is></c></row>")),
       "one cell's text is over the limit of 100 bytes"},
      {"a shared string named too often in a row", "xlsx",
       kavrin::testing::xlsx_bytes(xlsx_sheet("<row>" + repeat(shared_ref, 11) + "</row>"),
                                   "<sst><si><t>" + std::string(100, 'x') + "</t></si></sst>"),
       "the text of one row is over the limit of 1000 bytes"},
      {"long attribute", "xlsx",
       kavrin::testing::xlsx_bytes(xlsx_sheet("<row><c r=\"A1\" x=\"" + std::string(200000, 'a') + "\"/></row>")),
       "one XML token of xl/worksheets/sheet1.xml is over the limit of 4096 bytes"},
      {"long comment", "xlsx",
       kavrin::testing::xlsx_bytes(xlsx_sheet("<!--" + std::string(200000, 'a') + "-->")),
       "one XML token"},
      {"inflation", "xlsx",
       kavrin::testing::xlsx_bytes(xlsx_sheet(repeat("<row/>", 100000)), "", true),
       "the inflated size of xl/worksheets/sheet1.xml is over the limit of"},
      {"repeated rows of cells", "ods",
       ods_content("<table:table-row table:number-rows-repeated=\"1048576\"><table:table-cell "
                   "office:value-type=\"float\" office:value=\"1\" table:number-columns-repeated=\"16384\"/>"
                   "</table:table-row>"),
       "the count of cells that repeated rows and cells stand for is over the limit of 10000"},
      {"repeated text", "ods",
       ods_content("<table:table-row table:number-rows-repeated=\"1000\"><table:table-cell><text:p>" +
                   std::string(90, 'x') + "</text:p></table:table-cell></table:table-row>"),
       "the text that repeated rows and cells stand for is over the limit of 50000 bytes"},
      {"long string value", "ods",
       ods_content("<table:table-row><table:table-cell office:value-type=\"string\" office:string-value=\"" +
                   std::string(101, 'x') + "\"/></table:table-row>"),
       "one cell's text is over the limit of 100 bytes"},
      {"a deep sheet", "xlsx", kavrin::testing::xlsx_bytes(xlsx_sheet(repeat("<a>", 100))),
       "the nesting depth of xl/worksheets/sheet1.xml is over the limit of 64"},
      {"deep shared strings", "xlsx", kavrin::testing::xlsx_bytes(xlsx_sheet(""), "<sst><si>" + repeat("<r>", 100)),
       "the nesting depth of xl/sharedStrings.xml is over the limit of 64"},
      {"a deep workbook part", "xlsx",
       kavrin::testing::xlsx_bytes({.sheet = xlsx_sheet(""), .workbook = "<workbook>" + repeat("<x>", 100)}),
       "the nesting depth of xl/workbook.xml is over the limit of 64"},
      {"deep styles", "xlsx",
       kavrin::testing::xlsx_bytes({.sheet = xlsx_sheet(""), .styles = "<styleSheet>" + repeat("<x>", 100)}),
       "the nesting depth of xl/styles.xml is over the limit of 64"},
      {"deep content", "ods", ods_content("<table:table-row><table:table-cell>" + repeat("<text:p>", 100)),
       "the nesting depth of content.xml is over the limit of 64"},
      {"many sheets", "xlsx", kavrin::testing::xlsx_bytes({.sheet = xlsx_sheet(""), .workbook = xlsx_workbook(21)}),
       "the count of sheets is over the limit of 20"},
      {"long sheet names", "xlsx",
       kavrin::testing::xlsx_bytes({.sheet = xlsx_sheet(""), .workbook = xlsx_workbook(2, std::string(600, 'n'))}),
       "the text of the sheet names is over the limit of 1000 bytes"},
      {"many tables", "ods", ods_content("</table:table>" + repeat("<table:table table:name=\"t\"/>", 20) + "<table:table>"),
       "the count of sheets is over the limit of 20"},
      {"spaces of a cell", "ods",
       ods_content("<table:table-row><table:table-cell><text:p><text:s text:c=\"99\"/><text:s text:c=\"99\"/>"
                   "</text:p></table:table-cell></table:table-row>"),
       "one cell's text is over the limit of 100 bytes"},
  };
  for (const auto& c : cases) {
    Status status = read_all(c.kind, c.bytes, tight_limits());
    ASSERT_FALSE(status.ok()) << c.name;
    // Two parts are looked for: the words that mark a refusal by a bound, and the bound itself. A
    // plain XML or zip error would fail the first check even if the file was turned down.
    EXPECT_NE(status.error().find("The file is refused: "), std::string::npos) << c.name << ": " << status.error();
    EXPECT_NE(status.error().find(c.error), std::string::npos) << c.name << ": " << status.error();
  }
}

TEST(SpreadsheetReaders, WhatStaysWithinTheBoundsIsRead) {
  // Trailing empty repeats to the sheet's end cost nothing; a repeated value
  // within the bound is every cell it stands for.
  auto book = open_ods_bytes(
      kavrin::testing::ods_bytes(ods_content(
          "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>h</text:p></table:table-cell>"
          "<table:table-cell office:value-type=\"float\" office:value=\"2\" table:number-columns-repeated=\"2\"/>"
          "</table:table-row><table:table-row table:number-rows-repeated=\"3\"><table:table-cell "
          "office:value-type=\"string\" office:string-value=\"" + std::string(100, 'y') + "\"/></table:table-row>"
          "<table:table-row table:number-rows-repeated=\"1048571\"><table:table-cell "
          "table:number-columns-repeated=\"16384\"/></table:table-row>"
          "<table:table-row table:number-rows-repeated=\"99999999999999999999999\"/>")),
      tight_limits());
  // The last row's repeat count does not fit in 64 bits. As its rows are empty, it must neither
  // fail the file nor wrap to a small number.
  ASSERT_TRUE(book.ok()) << book.error();
  Grid grid = read_grid(**book, "S");
  const std::string y(100, 'y');
  // One row and a row repeated three times make four; the empty repeats after them are outside the
  // used range. The repeated rows are filled up to three columns, the width of the first row.
  EXPECT_EQ(grid, (Grid{{"h", "2", "2"}, {y, "", ""}, {y, "", ""}, {y, "", ""}}));

  auto xlsx = open_xlsx_bytes(
      kavrin::testing::xlsx_bytes(xlsx_sheet("<row><c t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>" +
                                             std::string(100, 'i') + "</t></is></c></row>"),
                                  "<sst>" + repeat("<si><t>s</t></si>", 50) + "</sst>", true),
      tight_limits());
  // Sits exactly on two bounds, 50 shared strings and a cell text of 100 bytes, so a limit is the
  // largest size allowed and not the first one refused.
  ASSERT_TRUE(xlsx.ok()) << xlsx.error();
  EXPECT_EQ(read_grid(**xlsx, "Sheet1"), (Grid{{"s", std::string(100, 'i')}}));

  // As many sheets as the bound allows, and elements nested as deep.
  auto sheets = open_xlsx_bytes(
      kavrin::testing::xlsx_bytes({.sheet = "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>d</t></is></c></row>" +
                                            repeat("<x>", 62) + repeat("</x>", 62) + "</sheetData></worksheet>",
                                   .workbook = xlsx_workbook(20)}),
      tight_limits());
  // The worksheet and sheetData elements plus 62 nested ones make a depth of 64, the bound itself.
  ASSERT_TRUE(sheets.ok()) << sheets.error();
  EXPECT_EQ((*sheets)->sheet_names().size(), 20u);
  // S19 is the last of the twenty and names the same part as the others, so it gives the same
  // cell.
  EXPECT_EQ(read_grid(**sheets, "S19"), (Grid{{"d"}}));
}

// A row of a rectangle can hold only the columns asked for: a sheet as wide
// and as long as a sheet goes, with three cells, costs each row those cells.
TEST(SpreadsheetReaders, PickedColumnsOfASparseRectangle) {
  // Two rows in the file, but the used range runs from A1 to XFD1048576, the full size of a sheet.
  // A reader that made each cell of it would need over 17 billion.
  const std::string sheet = xlsx_sheet(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>3</v></c></row>"
      "<row r=\"1048576\"><c r=\"XFD1048576\"><v>9</v></c></row>");
  // The same three cells in ODS, where the gaps are written out as repeats: 1 + 1048574 + 1 rows
  // and 16383 + 1 columns.
  const std::string content = ods_content(
      "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"1\"/><table:table-cell/>"
      "<table:table-cell office:value-type=\"float\" office:value=\"3\"/></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048574\"><table:table-cell "
      "table:number-columns-repeated=\"16384\"/></table:table-row><table:table-row><table:table-cell "
      "table:number-columns-repeated=\"16383\"/><table:table-cell office:value-type=\"float\" office:value=\"9\"/>"
      "</table:table-row>");
  for (const auto& [kind, book] : {std::pair{"xlsx", open_xlsx_bytes(kavrin::testing::xlsx_bytes(sheet))},
                                   std::pair{"ods", open_ods_bytes(kavrin::testing::ods_bytes(content))}}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(book.ok()) << book.error();
    const std::string name = (*book)->sheet_names().front();
    auto area = measure_sheet(**book, name);
    ASSERT_TRUE(area.ok() && *area);
    EXPECT_EQ((*area)->rows(), uint64_t{kMaxRows});
    EXPECT_EQ((*area)->columns(), kMaxColumns);
    // Columns count from 0, so these are C and XFD. A1 holds a value too but is not asked for, and
    // must not turn up in the result.
    const std::vector<size_t> picked = {2, 16383};
    uint64_t rows = 0;
    std::vector<std::vector<std::string>> kept;  // the first row and the last
    auto read = read_rectangle(
        **book, name, **area,
        [&](uint64_t index, std::span<sheet::Cell> cells) {
          // Rows arrive in order from 0 and none is left out, not even those that the file does
          // not mention. Callers can rely on the index to place a row.
          EXPECT_EQ(index, rows++);
          // The span holds the picked columns alone, in the order asked for, so a cell is found by
          // its place in `picked` and not by its column number.
          EXPECT_EQ(cells.size(), 2u);
          if (index == 0 || index + 1 == kMaxRows) {
            kept.push_back({cell_text(cells[0]), cell_text(cells[1])});
          } else if (!is_empty(cells[0]) || !is_empty(cells[1])) {
            ADD_FAILURE() << "row " << index << " holds a cell";
          }
          return true;
        },
        UINT64_MAX, picked);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(rows, uint64_t{kMaxRows});
    // In the first row C holds 3 and XFD nothing; in the last it is the other way round, with 9 in
    // XFD.
    EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{{"3", ""}, {"", "9"}}));
  }
}

TEST(CsvReader, HostileRecordsFailNamingTheirBound) {
  // Each input passes one bound and leaves the others alone: eleven fields of 99 bytes are each
  // under the field's 100, yet 1089 bytes in sum. In the second record of 21 fields the bound is
  // reported and not the width, though the first record has one field. The long open quote is
  // refused for its size before its missing end is found.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\n" + repeat("x,", 20) + "x\n", "CSV error in record 2: The file is refused: the count of fields in one "
                                            "record is over the limit of 20"},
      {repeat(",", 10000), "CSV error in record 1: The file is refused: the count of fields in one record"},
      {"a\n\"" + std::string(200000, 'q'), "CSV error in record 2: The file is refused: one field's text is over "
                                             "the limit of 100 bytes"},
      {repeat(std::string(99, 'w') + ",", 11) + "\n", "CSV error in record 1: The file is refused: the text of one "
                                                        "record is over the limit of 1000 bytes"},
  };
  for (const auto& [input, error] : cases) {
    // An import scans first and reads afterwards, so both ways must fail with the same text.
    for (bool scan : {false, true}) {
      auto reader = CsvReader::from_bytes(input, ',', tight_limits());
      ASSERT_TRUE(reader.ok());
      // Stays empty when next() reaches the end without an error, and an empty text cannot start
      // with the expected one, so the check below fails as it should.
      std::string failure;
      std::vector<std::string> fields;
      if (scan) {
        auto counted = (*reader)->scan(fields);
        failure = counted.ok() ? "no error" : counted.error();
      } else {
        for (;;) {
          auto more = (*reader)->next(fields);
          if (!more.ok()) failure = more.error();
          if (!more.ok() || !*more) break;
        }
      }
      EXPECT_TRUE(failure.starts_with(error)) << (scan ? "scan: " : "next: ") << failure;
    }
  }
}

TEST(FilePreview, ReadsOnlyTheRowsItShows) {
  // Past the shown rows the sheet is not read: a fault there does not
  // reach the preview (the import still finds it).
  kavrin::testing::TempDir dir;
  std::string rows;
  for (int r = 1; r <= 12; ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
  // Names shared string 99 in a workbook that was given no shared strings, which is an error once
  // this row is read. Row 12 above it is sound but not shown, so the fault lies two rows past the
  // last row of the preview.
  rows += "<row r=\"13\"><c r=\"A13\" t=\"s\"><v>99</v></c></row>";
  kavrin::testing::spit(dir / "later-fault.xlsx", kavrin::testing::xlsx_bytes(xlsx_sheet(rows)));
  auto preview = file_preview((dir / "later-fault.xlsx").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(preview->columns, (std::vector<std::string>{"1"}));
  ASSERT_EQ(preview->rows.size(), 10u);
  // Row 1 gives the column name and rows 2 to 11 are the ten shown.
  EXPECT_EQ(preview->rows.back(), (std::vector<std::string>{"11"}));
}

// Office programs (and our own XLSX export, through libxlsxwriter) write a
// control character of a text as _xHHHH_, and a literal "_x" text of that
// form with its underscore escaped as _x005F_.
TEST(SpreadsheetReaders, XlsxTextEscapesAreDecoded) {
  // Decoding goes once from left to right and does not look at its own output again: in
  // "_x005F_x000D_" the first seven characters become "_", and the "x000D_" left over is plain
  // text, giving "_x000D_". An escape needs a small "x", exactly four hex digits and the closing
  // underscore, so "_x12345_" and "_X0041_" stay as they are.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"<t>a_x000D_b</t>", "a\rb"},
      {"<t>lit _x005F_x000D_ z</t>", "lit _x000D_ z"},
      {"<t>_x0041__x000d__x00E9_</t>", "A\r\xC3\xA9"},
      {"<r><t>x_x0009_</t></r><r><rPr><b/></rPr><t>_x000A_y</t></r>", "x\t\ny"},  // rich-text runs
      {"<t>_x00 _xZZZZ_ _x12345_ __x0041_ _X0041_</t>", "_x00 _xZZZZ_ _x12345_ _A _X0041_"},
      {"<t>_xD83D__xDE00_ _xD800_</t>", "\xF0\x9F\x98\x80 _xD800_"},  // a pair is one character; a lone half stays text
      {"<t>_x00&#48;D_</t>", "\r"},  // the escape is in the text, whatever the XML spelling
      {"<t>_x0000_</t>", std::string(1, '\0')},
      {"<t>k</t><rPh><t>_x000D_</t></rPh>", "k"},
      {"<r><t>_x00</t></r><r><t>41_</t></r>", "_x0041_"},  // each run's text is escaped on its own
  };
  std::string shared = "<sst>", row = "<row r=\"1\">";
  // Strings and cells are built in step: item i becomes shared string i, and cell i refers to it
  // by that number, so the row comes out in the order of `items`.
  for (size_t i = 0; i < items.size(); ++i) {
    shared += "<si>" + items[i].first + "</si>";
    row += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  }
  // The same rules for inline strings. The two runs of the second cell decode to "_" and "x0041_";
  // joined they look like an escape, which must not be decoded again.
  row += "<c t=\"inlineStr\"><is><t>in_x000D_line</t></is></c>"
         "<c t=\"inlineStr\"><is><r><t>_x005F_</t></r><r><t>x0041_</t></r></is></c></row>";
  auto book = open_xlsx_bytes(kavrin::testing::xlsx_bytes(xlsx_sheet(row), shared + "</sst>"));
  ASSERT_TRUE(book.ok()) << book.error();
  std::vector<std::string> expected;
  for (const auto& item : items) expected.push_back(item.second);
  expected.push_back("in\rline");
  expected.push_back("_x0041_");
  EXPECT_EQ(read_grid(**book, "Sheet1"), Grid{expected});

  // The control characters our XLSX export writes (libxlsxwriter, constant
  // memory: inline strings), and in shared strings, come back as written.
  const std::vector<std::string> texts = {"a\rb", "\x01\x1f", "tab\tnl\n", "\r\n", "x\x0by\x7f"};
  kavrin::testing::TempDir dir;
  // libxlsxwriter writes inline strings in constant-memory mode and shared strings otherwise, so
  // the two rounds cover both ways a text is stored.
  for (bool constant_memory : {true, false}) {
    const std::string path = (dir / (constant_memory ? "inline.xlsx" : "shared.xlsx")).string();
    lxw_workbook_options options{};
    options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* written = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(written, "S");
    for (size_t i = 0; i < texts.size(); ++i) {
      // The text is passed as a C string, so `texts` may not hold a NUL, which would cut it short.
      worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(i), texts[i].c_str(), nullptr);
    }
    // Closing is what writes the file, and it also frees the workbook and its sheets, so it comes
    // before the read and neither pointer may be used after it.
    ASSERT_EQ(workbook_close(written), LXW_NO_ERROR);
    auto read = open_workbook(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read_grid(**read, "S"), Grid{texts}) << path;
  }
}

TEST(SpreadsheetReaders, OdsSpaceRunsAreKeptWhole) {
  auto book = open_ods_bytes(kavrin::testing::ods_bytes(ods_content(
      "<table:table-row><table:table-cell><text:p>a<text:s text:c=\"2000\"/>b<text:s/>c</text:p></table:table-cell>"
      "</table:table-row>")));
  ASSERT_TRUE(book.ok()) << book.error();
  // A run with a count gives that many spaces and one without a count gives a single space.
  EXPECT_EQ(read_grid(**book, "S"), (Grid{{"a" + std::string(2000, ' ') + "b c"}}));
  // A run past the cell's bound fails naming it, without making the run first.
  for (auto count : {"4194305", "99999999999", "99999999999999999999999"}) {
    // 4194305 is one more than the 4 MiB of the default limits, and the last count does not fit in
    // 64 bits. It has to end in the same refusal and must not wrap to a small run that would pass.
    Status status = read_all("ods",
                             ods_content(std::string("<table:table-row><table:table-cell><text:p><text:s text:c=\"") +
                                         count + "\"/></text:p></table:table-cell></table:table-row>"),
                             ReadLimits{});
    ASSERT_FALSE(status.ok()) << count;
    EXPECT_EQ(status.error(), "The file is refused: one cell's text is over the limit of 4 MiB") << count;
  }
}

// A comment on a cell (LibreOffice writes it before the cell's paragraphs)
// adds nothing to the cell's text, not even its spaces, tabs or breaks.
TEST(SpreadsheetReaders, OdsAnnotationsAreNoPartOfTheCellText) {
  auto book = open_ods_bytes(kavrin::testing::ods_bytes(ods_content(
      "<table:table-row><table:table-cell office:value-type=\"string\"><office:annotation "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>me</dc:creator><text:p>note<text:s text:c=\"3\"/>"
      "</text:p><text:p>two<text:tab/><text:line-break/></text:p></office:annotation><text:p>value</text:p>"
      "<text:p>second<text:s/>line</text:p></table:table-cell></table:table-row>")));
  ASSERT_TRUE(book.ok()) << book.error();
  // Paragraphs of a cell are joined by a line end. The note's two paragraphs must not add line
  // ends of their own, or the text would start with empty lines.
  EXPECT_EQ(read_grid(**book, "S"), (Grid{{"value\nsecond line"}}));
}

namespace {

// An XLSX whose workbook names its one sheet "S" by `target`.
std::string xlsx_with_sheet_target(const std::string& target) {
  // The reader gets from the package's relationships to the workbook, from there by "rId1" to the
  // workbook's own relationships, and by `target` to the sheet. The part itself stays at
  // xl/worksheets/sheet1.xml, so a test varies just the way it is named.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return kavrin::testing::zip_bytes({
      {"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns:r=\"" + rel + "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
                          "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
                                         "/worksheet\" Target=\"" + target + "\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", xlsx_sheet("<row><c t=\"inlineStr\"><is><t>found</t></is></c></row>")},
  });
}

}  // namespace

TEST(SpreadsheetReaders, XlsxSheetPartsAreFoundByEveryFormOfTheirPath) {
  // A target counts from the workbook's folder "xl", or from the root of the package when it
  // starts with a slash. "../xl/worksheets/sheet1.xml" thus goes up from "xl" and back into it.
  // The steps are worked out on the text alone: the last form passes through a folder "other" that
  // the file does not have.
  for (auto target : {"worksheets/sheet1.xml", "./worksheets/sheet1.xml", "/xl/worksheets/sheet1.xml",
                      "../xl/worksheets/sheet1.xml", "worksheets/./other/../sheet1.xml"}) {
    auto book = open_xlsx_bytes(xlsx_with_sheet_target(target));
    ASSERT_TRUE(book.ok()) << target << ": " << book.error();
    EXPECT_EQ(read_grid(**book, "S"), (Grid{{"found"}})) << target;
  }
  // Opening succeeds although the part is absent; the fault shows when the sheet is measured. The
  // message gives the path as worked out, without the "./" of the target.
  auto book = open_xlsx_bytes(xlsx_with_sheet_target("./worksheets/sheet9.xml"));
  ASSERT_TRUE(book.ok()) << book.error();
  auto missing = measure_sheet(**book, "S");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Cannot read sheet 'S': the workbook has no part xl/worksheets/sheet9.xml");
}

// Nothing but a regular file is read: a FIFO would hold the preview and the
// import for ever (opening one waits for a writer), a device or a folder is
// no spreadsheet. Each is refused before a byte of it is read.
TEST(FilePreview, SpecialFilesAreRefusedBeforeTheyAreRead) {
  kavrin::testing::TempDir dir;
  for (const std::string extension : {"csv", "xlsx", "ods", "xls"}) {
    const auto fifo = dir / ("pipe." + extension);
    const auto folder = dir / ("folder." + extension);
    const auto device = dir / ("null." + extension);
    // Nobody opens this FIFO for writing, so a preview that opened it in the usual way would hang
    // the test here and never reach a failed check.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    // The device is reached through a link, as making a device node needs special rights. The kind
    // reported must be that of the link's target.
    std::filesystem::create_symlink("/dev/null", device);
    // The message starts as other opening errors of that reader do, so CSV differs here from the
    // three workbook kinds, while the reason after it is the same.
    const std::string opening = extension == "csv" ? "Cannot open CSV file: " : "Cannot open workbook: ";
    for (const auto& [path, kind] : {std::pair{fifo, "a FIFO"}, std::pair{folder, "a folder"},
                                     std::pair{device, "a character device"}}) {
      auto preview = file_preview(path.string(), std::nullopt, std::nullopt);
      ASSERT_FALSE(preview.ok()) << path;
      EXPECT_EQ(preview.error(), opening + "it is " + kind + ", not a regular file");
    }
  }
}
