// Type names from synthetic column metadata and the cell rules over the text
// forms the server sends, including the MySQL-only forms MariaDB never sends.

#include "db/mysql/cells.hpp"

#include <gtest/gtest.h>

#include "models/record_io.hpp"

namespace kavrin::mysql {
namespace {

// One wire code can stand for several SQL types, and the other metadata decides. MYSQL_TYPE_TINY
// is BOOLEAN at length 1, even when unsigned, and TINYINT at 3 or 4. MYSQL_TYPE_BLOB is TEXT or
// BLOB.
TEST(MySqlColumnTypeName, FromCodeFlagsLengthAndCharacterSet) {
  struct Case {
    enum_field_types type;
    unsigned flags;
    unsigned long length;
    const char* name;
    // A binary type needs both the binary flag and the binary character set. With this default,
    // the flag alone decides in the cases that leave the field out.
    unsigned charset = kBinaryCharset;
    // A type name given here wins over the wire code: MYSQL_TYPE_STRING with "uuid" is UUID, not
    // BINARY or CHAR.
    const char* extended = "";
  };
  constexpr unsigned kUtf8mb4Bin = 46;
  // Order matters for MYSQL_TYPE_STRING: with both flags set the binary one wins and gives BINARY,
  // while ENUM_FLAG alone gives ENUM. YEAR and BIT arrive with UNSIGNED_FLAG but get no UNSIGNED
  // suffix.
  const Case cases[] = {
      {MYSQL_TYPE_NEWDECIMAL, 0, 12, "DECIMAL"},
      {MYSQL_TYPE_DECIMAL, 0, 12, "DECIMAL"},
      {MYSQL_TYPE_TINY, 0, 1, "BOOLEAN"},
      {MYSQL_TYPE_TINY, UNSIGNED_FLAG, 1, "BOOLEAN"},
      {MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3, "TINYINT UNSIGNED"},
      {MYSQL_TYPE_TINY, 0, 4, "TINYINT"},
      {MYSQL_TYPE_SHORT, UNSIGNED_FLAG, 5, "SMALLINT UNSIGNED"},
      {MYSQL_TYPE_LONG, 0, 11, "INT"},
      {MYSQL_TYPE_INT24, UNSIGNED_FLAG, 8, "MEDIUMINT UNSIGNED"},
      {MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20, "BIGINT UNSIGNED"},
      {MYSQL_TYPE_FLOAT, 0, 12, "FLOAT"},
      {MYSQL_TYPE_DOUBLE, 0, 22, "DOUBLE"},
      {MYSQL_TYPE_NULL, 0, 0, "NULL"},
      {MYSQL_TYPE_TIMESTAMP, 0, 19, "TIMESTAMP"},
      {MYSQL_TYPE_DATE, 0, 10, "DATE"},
      {MYSQL_TYPE_TIME, 0, 10, "TIME"},
      {MYSQL_TYPE_DATETIME, 0, 19, "DATETIME"},
      {MYSQL_TYPE_YEAR, UNSIGNED_FLAG, 4, "YEAR"},
      {MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 8, "VARBINARY"},
      {MYSQL_TYPE_VARCHAR, 0, 80, "VARCHAR"},
      {MYSQL_TYPE_BIT, UNSIGNED_FLAG, 8, "BIT"},
      {MYSQL_TYPE_JSON, BINARY_FLAG, 0, "JSON"},
      {MYSQL_TYPE_ENUM, 0, 4, "ENUM"},
      {MYSQL_TYPE_SET, 0, 4, "SET"},
      {MYSQL_TYPE_TINY_BLOB, BINARY_FLAG, 255, "TINYBLOB"},
      {MYSQL_TYPE_MEDIUM_BLOB, 0, 0, "MEDIUMTEXT"},
      {MYSQL_TYPE_LONG_BLOB, BINARY_FLAG, 0, "LONGBLOB"},
      {MYSQL_TYPE_BLOB, 0, 65535, "TEXT"},
      {MYSQL_TYPE_BLOB, BINARY_FLAG, 65535, "BLOB"},
      {MYSQL_TYPE_STRING, BINARY_FLAG | ENUM_FLAG, 4, "BINARY"},
      {MYSQL_TYPE_STRING, ENUM_FLAG, 4, "ENUM"},
      {MYSQL_TYPE_STRING, 0, 4, "CHAR"},
      {MYSQL_TYPE_GEOMETRY, BINARY_FLAG, 0, "GEOMETRY"},
      // A text column with a binary collation carries the binary flag, but its character set is not binary.
      {MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 40, "VARCHAR", kUtf8mb4Bin},
      {MYSQL_TYPE_STRING, BINARY_FLAG, 20, "CHAR", kUtf8mb4Bin},
      {MYSQL_TYPE_BLOB, BINARY_FLAG | BLOB_FLAG, 262140, "TEXT", kUtf8mb4Bin},
      // MariaDB names its own types, and JSON, in extended metadata.
      {MYSQL_TYPE_STRING, BINARY_FLAG | UNSIGNED_FLAG, 144, "UUID", 45, "uuid"},
      {MYSQL_TYPE_STRING, BINARY_FLAG | UNSIGNED_FLAG, 156, "INET6", 45, "inet6"},
      {MYSQL_TYPE_STRING, BINARY_FLAG | UNSIGNED_FLAG, 60, "INET4", 45, "inet4"},
      {MYSQL_TYPE_BLOB, BINARY_FLAG | BLOB_FLAG, 4294967295, "JSON", 45, "json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_type_name(c.type, c.flags, c.length, c.charset, c.extended), c.name)
        << c.type << "/" << c.flags << "/" << c.charset;
  }
}

// Takes one cell along its whole path: the type name selects a rule, the rule converts the
// server's text, and the writer turns the converted cell into JSON.
std::string cell_text(std::string_view type, std::string_view value) {
  JsonWriter w;
  write_cell(w, convert_cell(cell_rule(type), value));
  return std::move(w).str();
}

// Text that does not fit its type is passed on unchanged as a string instead of failing: "x" in a
// TINYINT, the year "0000", or 2023-02-29, which is no date because 2023 is not a leap year.
TEST(MySqlCellRule, ConvertsTheServerText) {
  struct Case {
    const char* type;
    // A std::string with an explicit length, because some values hold zero bytes. BIT arrives as
    // big-endian bytes, so 0x01 0x00 is 1 * 256 + 0 = 256; cut at the zero byte it would read as
    // 1.
    std::string value;
    // This is the exact JSON text, so quotes count. DECIMAL is a string, which keeps the last zero
    // of 12.50, while integers stay bare numbers up to 18446744073709551615.
    const char* json;
  };
  // A fraction of zero is dropped, and one whose last three digits are zero is cut to
  // milliseconds: .250000 becomes .250, but .000250 keeps all six digits. Valid dates with a time
  // gain a 'T' and +00:00. Binary columns show valid UTF-8 as text and anything else as hex: 0xc3
  // must be followed by a continuation byte, which 0x28 is not, so the pair becomes "0xc328". Text
  // columns never turn to hex; a bad byte is replaced by U+FFFD.
  const Case cases[] = {
      {"BOOLEAN", "1", "true"},
      {"BOOLEAN", "0", "false"},
      // TINYINT(1) holds any byte: only 0 and 1 are a flag.
      {"BOOLEAN", "5", "5"},
      {"BOOLEAN", "-128", "-128"},
      {"BOOLEAN", "255", "255"},
      {"TINYINT", "-128", "-128"},
      {"TINYINT UNSIGNED", "200", "200"},
      {"SMALLINT UNSIGNED", "65535", "65535"},
      {"INT", "-2147483648", "-2147483648"},
      {"INT UNSIGNED", "4294967295", "4294967295"},
      {"MEDIUMINT", "-8388608", "-8388608"},
      {"BIGINT", "-9223372036854775808", "-9223372036854775808"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
      {"YEAR", "2024", "2024"},
      {"YEAR", "0000", "\"0000\""},
      {"BIT", std::string("\x05", 1), "5"},
      {"BIT", std::string("\x01\x00", 2), "256"},
      {"DECIMAL", "12.50", "\"12.50\""},
      {"DECIMAL", "-0.000001", "\"-0.000001\""},
      {"FLOAT", "1.1", "1.1"},
      {"FLOAT", "3.40282e38", "3.40282e+38"},
      {"DOUBLE", "2.5", "2.5"},
      {"DOUBLE", "1e300", "1e+300"},
      {"DATE", "2024-02-29", "\"2024-02-29\""},
      {"DATE", "0000-00-00", "\"0000-00-00\""},
      {"TIME", "10:00:00", "\"10:00:00\""},
      {"TIME", "10:00:00.000", "\"10:00:00\""},
      {"TIME", "10:00:00.250000", "\"10:00:00.250\""},
      {"TIME", "10:00:00.000250", "\"10:00:00.000250\""},
      {"TIME", "838:59:59", "\"838:59:59\""},
      {"TIME", "-00:00:01", "\"-00:00:01\""},
      {"DATETIME", "2024-05-01 10:20:30.250", "\"2024-05-01T10:20:30.250+00:00\""},
      {"DATETIME", "2024-05-01 10:20:30", "\"2024-05-01T10:20:30+00:00\""},
      {"TIMESTAMP", "2024-05-01 10:20:30.123456", "\"2024-05-01T10:20:30.123456+00:00\""},
      {"DATETIME", "0000-00-00 00:00:00", "\"0000-00-00 00:00:00\""},
      {"DATETIME", "2023-02-29 00:00:00", "\"2023-02-29 00:00:00\""},
      // A document travels as its stored text: its digits and its null kept.
      {"JSON", "{\"a\": [1, 2.50]}", "\"{\\\"a\\\": [1, 2.50]}\""},
      {"JSON", "null", "\"null\""},
      {"JSON", "not json", "\"not json\""},
      {"ENUM", "small", "\"small\""},
      {"SET", "a,b", "\"a,b\""},
      {"VARBINARY", "abc", "\"abc\""},
      {"VARBINARY", std::string("\x00\xff\x10", 3), "\"0x00ff10\""},
      {"LONGBLOB", std::string("\xc3\x28", 2), "\"0xc328\""},
      {"BINARY", "", "\"\""},
      {"VARCHAR", "héllo", "\"héllo\""},
      {"TEXT", std::string("a\xff", 2), "\"a\xEF\xBF\xBD\""},
      // Spatial values are bytes, even those that happen to be ASCII.
      {"GEOMETRY", "pt", "\"0x7074\""},
      {"GEOMETRY", std::string("\0\0\0\0\x01\x01", 6), "\"0x000000000101\""},
      {"TINYINT", "x", "\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(c.type, c.value), c.json) << c.type << " " << c.value;
}

}  // namespace
}  // namespace kavrin::mysql
