/*
 * Turns the raw bytes that db-lib delivers for a column into cells, and the type tokens into
 * display names. append_cell is the way into a row buffer: it pushes text directly and sends other
 * values through convert_cell, which picks a reader by type and length. Dates and times are worked
 * out here as days since 1900-01-01 plus nanoseconds of the day, while decimals, GUIDs and
 * unlisted types are left to dbconvert. A null pointer means NULL, and a value that cannot be read
 * comes back as an error, for which decode_error_cell makes a visible substitute.
 */
#include "db/sqlserver/sqlserver_values.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sybfront.h>
#include <sybdb.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/utils.hpp"

namespace kavrin::sqlserver {

namespace {

// TDS type tokens that db-lib's header does not name.
constexpr int kGuid = 0x24;
constexpr int kBigVarBinary = 0xA5;
constexpr int kBigVarChar = 0xA7;
constexpr int kBigBinary = 0xAD;
constexpr int kBigChar = 0xAF;
constexpr int kNVarChar = 0xE7;
constexpr int kNChar = 0xEF;
constexpr int kUdt = 0xF0;
constexpr int kXml = 0xF1;
constexpr int kVariant = 0x62;
constexpr int kLegacyDecimal = 0x37;
constexpr int kLegacyNumeric = 0x3F;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of the
  // year, so it does not disturb the month arithmetic.
  z += 719468;
  // 400 years have 146097 days. The adjustment for negative values makes the division round down:
  // -1 belongs to era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, giving a year of 0 to 399 within the era. For
  // 1970-01-01, z is 719468, era 4, doe 135080 and yoe 369, so the March-based year is 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days, which gives a month index with March as 0. Continuing
  // the example, doy 306 gives mp 10 and day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: the
  // example ends as 1970-01-01.
  if (m <= 2) ++y;
}

// 70 years of 365 days plus 17 leap days; 1900 itself was not a leap year.
constexpr int64_t kDays1900To1970 = 25567;

// Uses the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 gives .120, 1,234,000
// gives .001234 and 100 gives .000000100. A whole second has no fraction at all.
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// Types whose bytes are taken as text as they are, without a call to dbconvert.
bool is_text_type(int type) {
  switch (type) {
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar:
    case kXml: return true;
    default: return false;
  }
}

std::string text_cell_bytes(const unsigned char* data, int length) {
  return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
}

template <class T>
T read_as(const unsigned char* data) {
  // Copied because the column data need not be aligned for T. The caller has to make sure that
  // sizeof(T) bytes are there.
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

Result<Cell> converted_text(DBPROCESS* dbproc, int type, const unsigned char* data, int length, size_t capacity) {
  std::vector<BYTE> buffer(capacity + 1, 0);
  // A negative result means the conversion failed. The text can come back padded with blanks, so
  // trailing spaces are removed below.
  DBINT n = dbconvert(dbproc, type, data, length, SYBCHAR, buffer.data(), static_cast<DBINT>(capacity));
  if (n < 0) return make_error(fmt::format("cannot convert a value of TDS type {} to text", type));
  std::string out(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return Cell(text::lossy_utf8(out));
}

// One structure serves all four newer types, and the type decides which of its fields are shown.
// The range checks come before any arithmetic on them.
Result<Cell> date_time_all(int type, const unsigned char* data, int length) {
  if (length < static_cast<int>(sizeof(DBDATETIMEALL))) return make_error("short date/time value");
  auto v = read_as<DBDATETIMEALL>(data);
  // The server's ranges (0001-01-01 to 9999-12-31, a time of day, offsets of
  // at most 14 hours): a value outside them would overflow the arithmetic.
  constexpr uint64_t kTicksPerDay = uint64_t{864'000'000'000};
  if (v.time >= kTicksPerDay) return make_error("time of day out of range");
  if (v.date < -693'595 || v.date > 2'958'463) return make_error("date out of range");
  if (v.offset < -14 * 60 || v.offset > 14 * 60) return make_error("time zone offset out of range");
  // The time counts in units of 100 ns.
  int64_t nanos = static_cast<int64_t>(v.time) * 100;
  int64_t days = v.date;
  switch (type) {
    case SYBMSDATE: return Cell(format_date(days));
    case SYBMSTIME: return Cell(format_time(nanos));
    case SYBMSDATETIME2: return Cell(format_date_time(days, nanos));
    default: {
      // Stored as UTC plus the offset; shown in the offset's local time. The
      // offset moves the time of day by less than two days, so only that sum
      // is taken in nanoseconds: days in nanoseconds overflow after some 292 years.
      int64_t within = nanos + static_cast<int64_t>(v.offset) * 60 * kNanosPerSecond;
      // Rounds down so that the remaining time of day is never negative. 00:30 UTC at offset -60
      // gives -30 minutes, carry -1 and 23:30 of the day before; 23:00 at +120 gives 25 hours,
      // carry 1 and 01:00 of the next day.
      int64_t carry = within >= 0 ? within / kNanosPerDay : -((-within + kNanosPerDay - 1) / kNanosPerDay);
      return Cell(format_date_time(days + carry, within - carry * kNanosPerDay) + " " + format_offset(v.offset));
    }
  }
}

Result<Cell> legacy_date_time(int type, const unsigned char* data, int length) {
  // The nullable token covers both datetime and smalldatetime, and only the length of 4 tells the
  // shorter one apart.
  if (type == SYBDATETIME4 || (type == SYBDATETIMN && length == 4)) {
    if (length < 4) return make_error("short smalldatetime value");
    auto v = read_as<DBDATETIME4>(data);
    return Cell(format_date_time(v.days, static_cast<int64_t>(v.minutes) * 60 * kNanosPerSecond));
  }
  if (length < 8) return make_error("short datetime value");
  auto v = read_as<DBDATETIME>(data);
  // 1/300 s ticks, shown in milliseconds rounded as the server shows them (.003, .007).
  int64_t ticks = v.dttime;
  int64_t seconds = ticks / 300;
  // Remainders of 1, 2 and 299 ticks give 3, 7 and 997 ms, so the rounding never carries into the
  // next second.
  int64_t millis = ((ticks % 300) * 10 + 1) / 3;
  return Cell(format_date_time(v.dtdays, seconds * kNanosPerSecond + millis * 1'000'000));
}

}  // namespace

// Nullable integers and floats share one token for all sizes, so the length picks the name. A
// nullable 4-byte integer is thus Int4, like one that cannot be null, and an unexpected length
// gives Intn or Floatn.
std::string tds_type_name(int server_type, int server_length) {
  switch (server_type) {
    case SYBVOID: return "Null";
    case SYBBIT: return "Bit";
    case SYBINT1: return "Int1";
    case SYBINT2: return "Int2";
    case SYBINT4: return "Int4";
    case SYBINT8: return "Int8";
    case SYBINTN:
      switch (server_length) {
        case 1: return "Int1";
        case 2: return "Int2";
        case 4: return "Int4";
        case 8: return "Int8";
        default: return "Intn";
      }
    case SYBDATETIME4: return "Datetime4";
    case SYBDATETIME: return "Datetime";
    case SYBDATETIMN: return "Datetimen";
    case SYBREAL: return "Float4";
    case SYBFLT8: return "Float8";
    case SYBFLTN:
      switch (server_length) {
        case 4: return "Float4";
        case 8: return "Float8";
        default: return "Floatn";
      }
    case SYBMONEY:
    case SYBMONEYN: return "Money";
    case SYBMONEY4: return "Money4";
    case kGuid: return "Guid";
    case SYBBITN: return "Bitn";
    case SYBDECIMAL: return "Decimaln";
    case SYBNUMERIC: return "Numericn";
    case SYBMSDATE: return "Daten";
    case SYBMSTIME: return "Timen";
    case SYBMSDATETIME2: return "Datetime2";
    case SYBMSDATETIMEOFFSET: return "DatetimeOffsetn";
    case kBigVarBinary: return "BigVarBin";
    case kBigVarChar: return "BigVarChar";
    case kBigBinary: return "BigBinary";
    case kBigChar: return "BigChar";
    case kNVarChar: return "NVarchar";
    case kNChar: return "NChar";
    case kXml: return "Xml";
    case kUdt: return "Udt";
    case SYBTEXT: return "Text";
    case SYBIMAGE: return "Image";
    case SYBNTEXT: return "NText";
    case kVariant: return "SSVariant";
    // Pre-7.0 tokens, only from very old servers.
    case SYBCHAR: return "Char";
    case SYBVARCHAR: return "VarChar";
    case SYBBINARY: return "Binary";
    case SYBVARBINARY: return "VarBinary";
    case kLegacyDecimal: return "Decimal";
    case kLegacyNumeric: return "Numeric";
    // The width of 4 includes the 0x, so token 5 would be shown as 0x05.
    default: return fmt::format("Unknown({:#04x})", server_type);
  }
}

// Goes from the type db-lib converts to back to a token that tds_type_name can name. Nullable
// numbers and dates become the shared nullable token, whose size is then told by the length.
int server_type_token(int conversion_type, bool nullable, bool varying, int length) {
  switch (conversion_type) {
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8: return nullable ? SYBINTN : conversion_type;
    case SYBBIT: return nullable ? SYBBITN : SYBBIT;
    case SYBREAL:
    case SYBFLT8: return nullable ? SYBFLTN : conversion_type;
    case SYBMONEY:
    case SYBMONEY4: return nullable ? SYBMONEYN : conversion_type;
    case SYBDATETIME:
    case SYBDATETIME4: return nullable ? SYBDATETIMN : conversion_type;
    case SYBCHAR:
    // Both character types map to the national kinds, and only `varying` chooses between them.
    case SYBVARCHAR: return varying ? kNVarChar : kNChar;
    case SYBBINARY:
    case SYBVARBINARY: return varying ? kBigVarBinary : kBigBinary;
    default: (void)length; return conversion_type;
  }
}

// Day 0 is 1900-01-01, -1 is 1899-12-31 and 25567 is 1970-01-01.
std::string format_date(int64_t days_since_1900) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days_since_1900 - kDays1900To1970, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// Expects a value from 0 up to, but not including, one day. 3,723,500,000,000 gives 01:02:03.500.
std::string format_time(int64_t nanos_of_day) {
  int64_t seconds = nanos_of_day / kNanosPerSecond;
  return fmt::format("{:02}:{:02}:{:02}{}", seconds / 3600, seconds / 60 % 60, seconds % 60,
                     fraction(nanos_of_day % kNanosPerSecond));
}

std::string format_date_time(int64_t days_since_1900, int64_t nanos_of_day) {
  return format_date(days_since_1900) + " " + format_time(nanos_of_day);
}

std::string format_offset(int minutes) {
  // The sign is taken before dividing, because -30 minutes has 0 hours and would otherwise lose
  // it; it gives -00:30.
  char sign = minutes < 0 ? '-' : '+';
  int m = std::abs(minutes);
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

Result<Cell> convert_cell(DBPROCESS* dbproc, int type, const unsigned char* data, int length) {
  // Has to come first, since the readers below use the pointer. Text of length 0 with a valid
  // pointer is an empty string, not NULL.
  if (data == nullptr) return Cell{};
  if (is_text_type(type)) return Cell(text_cell_bytes(data, length));
  switch (type) {
    // A one-byte integer is unsigned on this server, 0 to 255, while the wider ones are signed.
    case SYBINT1: return Cell(static_cast<int64_t>(read_as<uint8_t>(data)));
    case SYBINT2: return Cell(static_cast<int64_t>(read_as<int16_t>(data)));
    case SYBINT4: return Cell(static_cast<int64_t>(read_as<int32_t>(data)));
    case SYBINT8: return Cell(read_as<int64_t>(data));
    case SYBINTN:
      switch (length) {
        case 1: return Cell(static_cast<int64_t>(read_as<uint8_t>(data)));
        case 2: return Cell(static_cast<int64_t>(read_as<int16_t>(data)));
        case 4: return Cell(static_cast<int64_t>(read_as<int32_t>(data)));
        case 8: return Cell(read_as<int64_t>(data));
        default: return make_error(fmt::format("integer of {} bytes", length));
      }
    case SYBREAL:
    case SYBFLT8:
    case SYBFLTN: {
      double v = length == 4 ? static_cast<double>(read_as<float>(data)) : read_as<double>(data);
      // NaN and infinity have no JSON form, so they are shown as null.
      if (!std::isfinite(v)) return Cell{};
      return Cell(v);
    }
    case SYBMONEY:
    case SYBMONEY4:
    case SYBMONEYN: {
      DBFLT8 v = 0;
      if (dbconvert(dbproc, type, data, length, SYBFLT8, reinterpret_cast<BYTE*>(&v), sizeof v) < 0)
        return make_error("cannot convert a money value");
      return Cell(static_cast<double>(v));
    }
    case SYBBIT:
    case SYBBITN: return Cell(data[0] != 0);
    case SYBDATETIME:
    case SYBDATETIME4:
    // The length goes along because the nullable token alone does not say which layout the bytes
    // have.
    case SYBDATETIMN: return legacy_date_time(type, data, length);
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: return date_time_all(type, data, length);
    case SYBDECIMAL:
    case SYBNUMERIC:
    // Decimals stay text, which keeps digits a double would lose. 64 characters hold 38 digits
    // with sign and point, and a GUID needs 36.
    case kGuid: return converted_text(dbproc, type, data, length, 64);
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
    case kBigBinary:
    case kBigVarBinary:
    case kUdt:
      // With the "0x" the other backends show bytes with, so the value reads back as bytes in an edit.
      return Cell("0x" + bytes_to_hex(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length))));
    // The room grows with the value, at four characters per byte plus 64 for short values with a
    // long text form.
    default: return converted_text(dbproc, type, data, length, static_cast<size_t>(length) * 4 + 64);
  }
}

Status append_cell(DBPROCESS* dbproc, int type, const unsigned char* data, int length, Rows& out) {
  // Text skips the Cell, so valid UTF-8 goes into the buffer without an intermediate string. A
  // null text value takes the other path, which turns it into a null cell.
  if (data != nullptr && is_text_type(type)) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    if (text::is_valid_utf8(bytes)) {
      out.push_text(bytes);
    } else {
      out.push_text(text::lossy_utf8(bytes));
    }
    return {};
  }
  // A failure returns before anything is pushed, so the caller can put an error cell in this place
  // without making the row too long.
  KAVRIN_TRY(cell, convert_cell(dbproc, type, data, length));
  out.push_cell(cell);
  return {};
}

// The error goes to the log with the column name, while the cell shows only the error itself.
Cell decode_error_cell(std::string_view column, std::string_view error) {
  log::error("app_lib::db::sqlserver", fmt::format("Failed to decode SQL Server column '{}': {}", column, error));
  return Cell(fmt::format("[Decode Error: {}]", error));
}

}  // namespace kavrin::sqlserver
