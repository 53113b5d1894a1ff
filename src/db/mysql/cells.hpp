#pragma once
// Column type names of MySQL results and the conversion of their text cells
// into result cells, chosen by the type name.

#include <cstdint>
#include <string>
#include <string_view>

#include <mysql.h>

#include "db/mysql/connection.hpp"
#include "models/records.hpp"

namespace kavrin::mysql {

inline constexpr unsigned kBinaryCharset = 63;

// The name a result column is reported with, from its protocol type code,
// flags, display length and character set ("BOOLEAN" for TINYINT(1), "INT
// UNSIGNED", ...). A string column is binary by its character set: a text
// column with a binary collation carries the binary flag too, but holds text.
// MariaDB's extended metadata names its own types and marks JSON, which the
// type code alone shows as a binary string or a text blob.
std::string_view column_type_name(enum_field_types type, unsigned flags, unsigned long length, unsigned charset,
                                  std::string_view extended = {});
inline std::string_view column_type_name(const FieldMeta& f) {
  return column_type_name(f.type, f.flags, f.length, f.charset, f.extended);
}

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
  Spatial,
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
