#pragma once
// Column type names and cell conversion of the SQL Server backend.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/records.hpp"

struct tds_dblib_dbprocess;

namespace kavrin::sqlserver {

// The name of a column's TDS data type token, as the result metadata gives it;
// the length tells the sized variants (INTN, FLTN) apart.
std::string tds_type_name(int server_type, int server_length);

// The TDS token behind a db-lib conversion type: nullable fixed-size types
// travel as their N variants; character and binary data as the big or
// national types (db-lib converts both to SYBCHAR, so character columns are
// named as the national ones).
int server_type_token(int conversion_type, bool nullable, bool varying, int length);

// "YYYY-MM-DD HH:MM:SS", then ".fff", ".ffffff" or ".fffffffff" when the
// second has a fraction: the fewest of those digits that hold it exactly.
std::string format_date_time(int64_t days_since_1900, int64_t nanos_of_day);
std::string format_date(int64_t days_since_1900);
std::string format_time(int64_t nanos_of_day);
// "+HH:MM" / "-HH:MM" from an offset in minutes.
std::string format_offset(int minutes);

// One cell as db-lib delivers it: its conversion type (dbcoltype), the bytes
// of dbdata and their length. NULL is a null pointer. The result's error is
// the text for "[Decode Error: {}]".
Result<Cell> convert_cell(tds_dblib_dbprocess* dbproc, int type, const unsigned char* data, int length);
// The same cell appended to `out`, texts and numbers straight from db-lib's
// buffer; on a failure nothing is appended.
Status append_cell(tds_dblib_dbprocess* dbproc, int type, const unsigned char* data, int length, Rows& out);

// The cell shown for a value that cannot be converted; the failure is logged.
Cell decode_error_cell(std::string_view column, std::string_view error);

}  // namespace kavrin::sqlserver
