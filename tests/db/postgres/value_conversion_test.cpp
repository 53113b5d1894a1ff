/*
 * Checks how the text PostgreSQL sends for a cell becomes the value shown, by calling convert_cell
 * with a CellKind and comparing the resulting Cell. The first test pins exact output strings for
 * dates and times, and the second holds convert_cell to the same answers as the format_pg
 * functions over a grid of generated texts. The third covers the kinds that yield booleans,
 * numbers, hex bytes and documents, and the last covers cell_kind_for, which picks the kind from a
 * type name. The cases share no state, so a new one is simply another row or line.
 */
#include "db/postgres/value_conversion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavrin::db::postgres {
namespace {

// Years before Christ turn into signed years that count a year zero, so n BC becomes 1 - n: 0044
// BC gives -0043 and 0001 BC gives 0000. Years above 9999 gain a plus sign.
TEST(PgTextForms, DatesAndTimes) {
  struct Case {
    CellKind kind;
    std::string_view in;
    std::string_view out;
  };
  // Fractions come out with either three or six digits: .5 is padded to .500, while .1234 needs
  // more than three and becomes .123400. A timestamp with a zone is moved to UTC, which can cross
  // a day or a year: 00:00:00 at +00:53:28 on 1900-01-01 is 23:06:32 on 1899-12-31.
  const Case cases[] = {
      {CellKind::Date, "2024-05-01", "2024-05-01"},
      {CellKind::Date, "0044-03-15 BC", "-0043-03-15"},
      {CellKind::Date, "0001-01-01 BC", "0000-01-01"},
      {CellKind::Date, "12345-06-07", "+12345-06-07"},
      {CellKind::Date, "infinity", "infinity"},
      {CellKind::Time, "10:20:30", "10:20:30"},
      {CellKind::Time, "10:20:30.5", "10:20:30.500"},
      {CellKind::Time, "10:20:30.123456", "10:20:30.123456"},
      {CellKind::Time, "10:20:30.1234", "10:20:30.123400"},
      {CellKind::Time, "24:00:00", "24:00:00"},
      // The offset is part of a timetz value: shown, so that writing it back keeps it.
      {CellKind::TimeWithZone, "10:20:30.25-07", "10:20:30.250-07:00"},
      {CellKind::TimeWithZone, "23:59:59+05:30", "23:59:59+05:30"},
      {CellKind::TimeWithZone, "12:00:00+00", "12:00:00+00:00"},
      {CellKind::TimeWithZone, "00:00:00+05:53:28", "00:00:00+05:53:28"},
      {CellKind::TimeWithZone, "12:00:00", "12:00:00"},
      {CellKind::Timestamp, "2024-05-01 10:20:30", "2024-05-01 10:20:30"},
      {CellKind::Timestamp, "0044-03-15 10:20:30.000001 BC", "-0043-03-15 10:20:30.000001"},
      {CellKind::TimestampWithZone, "2024-05-01 12:20:30.123+02", "2024-05-01T10:20:30.123+00:00"},
      {CellKind::TimestampWithZone, "2024-01-01 00:10:00+05:30", "2023-12-31T18:40:00+00:00"},
      {CellKind::TimestampWithZone, "2024-12-31 23:00:00-02", "2025-01-01T01:00:00+00:00"},
      {CellKind::TimestampWithZone, "1900-01-01 00:00:00+00:53:28", "1899-12-31T23:06:32+00:00"},
      {CellKind::TimestampWithZone, "2024-02-29 00:00:00+00", "2024-02-29T00:00:00+00:00"},
      {CellKind::TimestampWithZone, "-infinity", "-infinity"},
  };
  for (const auto& c : cases) {
    // The input is streamed on failure because the cases share one loop, and the line alone would
    // not tell which of them broke.
    EXPECT_EQ(convert_cell(c.kind, c.in), Cell(std::string(c.out))) << c.in;
  }
}

// Texts in the usual ISO forms are kept as they came; each must read exactly as
// the full parse and writing would give it, or as the text where that fails.
TEST(PgTextForms, UsualFormsKeptAsTheyCame) {
  struct Case {
    CellKind kind;
    // Returns no value when the text cannot be parsed, and the expectation below then falls back
    // to the text itself.
    std::optional<std::string> (*format)(std::string_view);
  };
  const Case kinds[] = {{CellKind::Date, format_pg_date},
                        {CellKind::Time, format_pg_time},
                        {CellKind::Timestamp, format_pg_timestamp}};
  // Month 13, month 00 and day 32 have the usual shape but name no real date, so a check of digits
  // and separators alone would not be enough.
  const std::string_view dates[] = {"2024-05-01", "0000-01-01", "9999-12-31", "2024-13-01", "2024-00-10", "2024-02-32"};
  // The fractions probe when a text may be kept: .123 already has its final form, whereas .5 must
  // grow to .500. The last entry has a letter where a digit belongs.
  const std::string_view times[] = {"10:20:30",     "10:20:30.123", "10:20:30.000", "10:20:30.120", "10:20:30.100000",
                                    "10:20:30.000001", "10:20:30.123000", "10:20:30.000000", "24:00:00", "23:59:60",
                                    "10:20:30.5",   "10:20:30.123456789", "10:20:3a"};
  std::vector<std::string> texts;
  for (auto d : dates) texts.emplace_back(d);
  for (auto t : times) texts.emplace_back(t);
  // Joining 6 dates with 13 times gives 78 timestamps, so a bad date meets a good time and the
  // other way round.
  for (auto d : dates) {
    for (auto t : times) texts.push_back(std::string(d) + " " + std::string(t));
  }
  texts.insert(texts.end(), {"2024-05-01 10:20:30 BC", "2024-05-01T10:20:30", "12345-06-07 10:20:30", "infinity", ""});
  // Each kind reads the whole list, including texts meant for another kind, such as a bare time
  // read as a date.
  for (const auto& k : kinds) {
    for (const auto& text : texts) {
      EXPECT_EQ(convert_cell(k.kind, text), Cell(k.format(text).value_or(text))) << text;
    }
  }
}

TEST(PgTextForms, NumbersBooleansBytesAndJson) {
  EXPECT_EQ(convert_cell(CellKind::Bool, "t"), Cell(true));
  EXPECT_EQ(convert_cell(CellKind::Bool, "f"), Cell(false));
  EXPECT_EQ(convert_cell(CellKind::Integer, "-9223372036854775808"), Cell(INT64_MIN));
  // The shortest decimal text is read straight as a double. Going through a float first would give
  // about 0.10000000149 and fail here.
  EXPECT_EQ(convert_cell(CellKind::Float4, "0.1"), Cell(0.1));
  EXPECT_EQ(convert_cell(CellKind::Float4, "3.4028235e+38"), Cell(3.4028235e+38));
  EXPECT_EQ(convert_cell(CellKind::Float8, "0.30000000000000004"), Cell(0.30000000000000004));
  // JSON has no such numbers: the server's words, which it reads back.
  EXPECT_EQ(convert_cell(CellKind::Float8, "NaN"), Cell(std::string("NaN")));
  EXPECT_EQ(convert_cell(CellKind::Float4, "Infinity"), Cell(std::string("Infinity")));
  EXPECT_EQ(convert_cell(CellKind::Float8, "-Infinity"), Cell(std::string("-Infinity")));
  // The hex form only has its leading backslash-x swapped for 0x, so an empty value still shows
  // the prefix.
  EXPECT_EQ(convert_cell(CellKind::Bytea, "\\x00ff"), Cell(std::string("0x00ff")));
  EXPECT_EQ(convert_cell(CellKind::Bytea, "\\x"), Cell(std::string("0x")));
  // This is the older escape form: a doubled backslash is one byte 5c, and a backslash with three
  // octal digits is one byte, so \377 becomes ff.
  EXPECT_EQ(convert_cell(CellKind::Bytea, "a\\\\\\000\\377"), Cell(std::string("0x615c00ff")));
  // A document is its text: 2.50 keeps its digits, null stays a document.
  EXPECT_EQ(convert_cell(CellKind::Json, "{\"a\": [1, 2.50]}"), Cell(std::string("{\"a\": [1, 2.50]}")));
  EXPECT_EQ(convert_cell(CellKind::Json, "null"), Cell(std::string("null")));
  // Text that is not JSON is never spliced into the reply raw.
  EXPECT_EQ(convert_cell(CellKind::Json, "1], \"rows\": [2"), Cell(std::string("1], \"rows\": [2")));
  EXPECT_EQ(convert_cell(CellKind::Json, ""), Cell(std::string()));
  // Text passes through untouched, so the trailing zero survives. NUMERIC maps to this kind in the
  // next test and keeps its digits the same way.
  EXPECT_EQ(convert_cell(CellKind::Text, "12.50"), Cell(std::string("12.50")));
}

TEST(PgTextForms, KindsByExactTypeName) {
  // The lookup is case-sensitive and takes the whole name: lower-case int8 and the array INT4[]
  // both fall back to Text.
  EXPECT_EQ(cell_kind_for("INT8"), CellKind::Integer);
  EXPECT_EQ(cell_kind_for("JSONB"), CellKind::Json);
  EXPECT_EQ(cell_kind_for("int8"), CellKind::Text);
  EXPECT_EQ(cell_kind_for("INT4[]"), CellKind::Text);
  EXPECT_EQ(cell_kind_for("NUMERIC"), CellKind::Text);
}

}  // namespace
}  // namespace kavrin::db::postgres
