// SQL Server column type names and the date/time texts of cells.
#include <gtest/gtest.h>
#include <sybfront.h>
#include <sybdb.h>

#include "db/sqlserver/sqlserver_values.hpp"

using namespace kavrin::sqlserver;

// Turns SQL Server type tokens, day counts and times of day into the names and texts shown for a
// column or cell, and compares them with fixed answers. Each test walks a table of rows in one
// loop, so a new case is a new row. Conversion types first become a server token and then a name,
// so that test relies on the naming checked in the first one. No connection is opened: the cell
// test fills a driver struct by hand.
TEST(SqlServerTypeNames, TableOfCases) {
  struct Case {
    int token;
    int length;
    const char* name;
  };
  // Tokens such as 0x26 and 0x6D cover several widths, so the length picks the name: 0x26 with 4
  // gives Int4, while 3 fits no integer width and falls back to Intn.
  const Case cases[] = {
      {0x1F, 0, "Null"},        {0x32, 1, "Bit"},          {0x30, 1, "Int1"},         {0x34, 2, "Int2"},
      {0x38, 4, "Int4"},        {0x7F, 8, "Int8"},         {0x26, 1, "Int1"},         {0x26, 2, "Int2"},
      {0x26, 4, "Int4"},        {0x26, 8, "Int8"},         {0x26, 3, "Intn"},         {0x3A, 4, "Datetime4"},
      {0x3D, 8, "Datetime"},    {0x6F, 8, "Datetimen"},    {0x3B, 4, "Float4"},       {0x3E, 8, "Float8"},
      {0x6D, 4, "Float4"},      {0x6D, 8, "Float8"},       {0x6D, 5, "Floatn"},       {0x3C, 8, "Money"},
      {0x6E, 4, "Money"},       {0x7A, 4, "Money4"},       {0x24, 16, "Guid"},        {0x68, 1, "Bitn"},
      {0x6A, 17, "Decimaln"},   {0x6C, 17, "Numericn"},    {0x28, 3, "Daten"},        {0x29, 5, "Timen"},
      {0x2A, 8, "Datetime2"},   {0x2B, 10, "DatetimeOffsetn"}, {0xA5, 16, "BigVarBin"}, {0xA7, 50, "BigVarChar"},
      {0xAD, 4, "BigBinary"},   {0xAF, 4, "BigChar"},      {0xE7, 100, "NVarchar"},   {0xEF, 8, "NChar"},
      {0xF1, 0, "Xml"},         {0xF0, 0, "Udt"},          {0x23, 0, "Text"},         {0x22, 0, "Image"},
      {0x63, 0, "NText"},       {0x62, 0, "SSVariant"},
  };
  for (const auto& c : cases) EXPECT_EQ(tds_type_name(c.token, c.length), c.name) << c.token;
}

TEST(SqlServerDateTimeText, TableOfCases) {
  constexpr int64_t kSec = 1'000'000'000;
  // 2024-05-01 is day 45411 after 1900-01-01.
  constexpr int64_t kMay1 = 45411;
  // 13:45:07 is 49,507 seconds. The 64-bit kSec widens the product, which at about 4.95e13 would
  // not fit in an int.
  const int64_t t134507 = (13 * 3600 + 45 * 60 + 7) * kSec;
  struct Case {
    std::string text;
    const char* expected;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 123'456'000 ns prints
  // .123456, but 123'456'700 needs all nine. Offsets are signed minutes, so -330 is -05:30.
  const Case cases[] = {
      {format_date_time(kMay1, t134507 + 250'000'000), "2024-05-01 13:45:07.250"},
      {format_date_time(kMay1, t134507), "2024-05-01 13:45:07"},
      {format_date_time(kMay1, t134507 + 123'456'000), "2024-05-01 13:45:07.123456"},
      {format_date_time(kMay1, t134507 + 123'456'700), "2024-05-01 13:45:07.123456700"},
      {format_date_time(kMay1, t134507 + 1'000'000), "2024-05-01 13:45:07.001"},
      {format_date_time(0, 0), "1900-01-01 00:00:00"},
      {format_date(-693595), "0001-01-01"},
      {format_date(2958463), "9999-12-31"},
      {format_date(kMay1), "2024-05-01"},
      {format_time(t134507 + 500'000'000), "13:45:07.500"},
      {format_time(86'399 * kSec), "23:59:59"},
      {format_offset(120), "+02:00"},
      {format_offset(-330), "-05:30"},
      {format_offset(0), "+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(SqlServerTypeNames, RebuiltFromConversionTypes) {
  struct Case {
    int type;
    bool nullable, varying;
    int length;
    const char* name;
  };
  // Nullability can change the name: 0x7A is Money when nullable and Money4 when not. For 0x2F and
  // 0x2D the varying flag decides, as in NVarchar against NChar.
  const Case cases[] = {
      {0x38, true, false, 4, "Int4"},   {0x38, false, false, 4, "Int4"},  {0x30, true, false, 1, "Int1"},
      {0x32, true, false, 1, "Bitn"},   {0x32, false, false, 1, "Bit"},   {0x3B, true, false, 4, "Float4"},
      {0x7A, true, false, 4, "Money"},  {0x7A, false, false, 4, "Money4"}, {0x3D, true, false, 8, "Datetimen"},
      {0x3D, false, false, 8, "Datetime"}, {0x3A, false, false, 4, "Datetime4"}, {0x2F, true, true, 100, "NVarchar"},
      {0x2F, true, false, 8, "NChar"},  {0x2D, true, true, 16, "BigVarBin"}, {0x2D, true, false, 16, "BigBinary"},
      {0x6A, true, false, 17, "Decimaln"}, {0x2B, true, false, 16, "DatetimeOffsetn"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tds_type_name(server_type_token(c.type, c.nullable, c.varying, c.length), c.length), c.name)
        << c.type << " " << c.nullable;
}

TEST(SqlServerDateTimeCells, ValuesOutsideTheServersRangesAreErrorsNotOverflows) {
  struct Case {
    uint64_t time;
    int32_t date;
    int16_t offset;
    const char* answer;  // the cell's text, or the error
  };
  // Time counts 100 ns units in UTC and the offset is added for display: 9 * 36'000'000'000 + 5 is
  // 09:00 plus 500 ns, and 120 minutes make it 11:00. 864'000'000'000 units are exactly 24 hours,
  // the first value past a day.
  const Case cases[] = {
      {uint64_t{9} * 36'000'000'000 + 5, 45'000, 120, "2023-03-17 11:00:00.000000500 +02:00"},
      // The ends of the server's range, where days in nanoseconds would overflow.
      {0, 2'958'463, -60, "9999-12-30 23:00:00 -01:00"},
      {uint64_t{8} * 36'000'000'000, 2'958'463, 14 * 60, "9999-12-31 22:00:00 +14:00"},
      {0, -693'595, 60, "0001-01-01 01:00:00 +01:00"},
      {uint64_t{864'000'000'000}, 0, 0, "time of day out of range"},
      {uint64_t{506'654'958'085'197'077}, 0, 0, "time of day out of range"},
      {0, 334'359'789, 0, "date out of range"},
      {0, -700'000, 0, "date out of range"},
      {0, 0, 30'000, "time zone offset out of range"},
  };
  for (const auto& c : cases) {
    DBDATETIMEALL v{};
    v.time = c.time;
    v.date = c.date;
    v.offset = c.offset;
    auto cell = kavrin::sqlserver::convert_cell(nullptr, SYBMSDATETIMEOFFSET, reinterpret_cast<const unsigned char*>(&v),
                                                sizeof v);
    // Value and error share one answer column. std::get throws if the cell holds anything but a
    // string, which also fails the test.
    const std::string text = cell.ok() ? std::get<std::string>(*cell) : cell.error();
    EXPECT_EQ(text, c.answer);
  }
}
