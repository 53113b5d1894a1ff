#pragma once
// Column type names of MySQL results and the conversion of their text cells
// into result cells, chosen by the type name.

#include <cstdint>
#include <string>
#include <string_view>

#include <mysql.h>

#include "models/records.hpp"

namespace kavrin::mysql {

// The name a result column is reported with, from its protocol type code,
// flags and display length ("BOOLEAN" for TINYINT(1), "INT UNSIGNED", ...).
std::string_view column_type_name(enum_field_types type, unsigned flags, unsigned long length);

enum class CellRule : uint8_t {
  Boolean,
  TinyInt,
  SmallInt,
  Int,
  BigInt,
  Year,
  Bit,
  Decimal,
  Float,
  Double,
  Date,
  Time,
  DateTime,
  Json,
  EnumSet,
  Binary,
  Text,
};

// The conversion rule of a column, from its (upper-cased) type name.
CellRule cell_rule(std::string_view type_name);

// Converts one non-NULL cell as the server sent it over the text protocol
// and appends it to `out`.
void convert_cell(CellRule rule, std::string_view value, Rows& out);
// The same conversion, as an owning value.
Cell convert_cell(CellRule rule, std::string_view value);

}  // namespace kavrin::mysql
