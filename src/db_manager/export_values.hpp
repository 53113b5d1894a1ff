#pragma once
// Rules an export applies to a value whatever file it writes: what a column's
// type says about how its values are read back.

#include <string_view>

#include "models/records.hpp"

namespace kavrin {

// A column of 32-bit floats (MySQL FLOAT, PostgreSQL real).
bool is_float32_type(DbType kind, std::string_view column_type);

// A result holds a 32-bit float as its shortest text read as a double (0.1,
// not 0.100000001490116). A server reads a number back as a double rounded to
// a float: the largest float's text (3.4028235e+38) lies beyond the float's
// range and is refused, and one float's text rounds twice to its neighbour.
// For those the float's own value is given (3.4028234663852886e+38); every
// other value is given unchanged.
double float32_to_write(double shown);

// A date, time or date-time column whose values carry no time zone.
bool is_zoneless_date_type(DbType kind, std::string_view column_type);

}  // namespace kavrin
