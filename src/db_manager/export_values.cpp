#include "db_manager/export_values.hpp"

#include <charconv>
#include <cfloat>
#include <cmath>

namespace kavrin {
namespace {

// The float's shortest text read as a double, as a backend shows it.
double shown_float(float f) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, f);
  double d = 0;
  std::from_chars(text, written.ptr, d);
  return d;
}

}  // namespace

bool is_float32_type(DbType kind, std::string_view column_type) {
  return (kind == DbType::MySQL && column_type == "FLOAT") || (kind == DbType::PostgreSQL && column_type == "FLOAT4");
}

double float32_to_write(double shown) {
  // Halfway between the largest float and 2^128: from there on a double
  // rounds to no finite float.
  constexpr double kFloatLimit = 0x1p128 - 0x1p103;
  if (!std::isfinite(shown) || std::fabs(shown) >= kFloatLimit) return shown;
  const float nearest =
      static_cast<float>(std::fabs(shown) > FLT_MAX ? std::copysign(static_cast<double>(FLT_MAX), shown) : shown);
  // The float the value was shown for: the nearest one, or, where the shown
  // double fell on the middle between two, the neighbour whose text it is.
  for (const float f : {nearest, std::nextafter(nearest, -INFINITY), std::nextafter(nearest, INFINITY)}) {
    if (!std::isfinite(f) || shown_float(f) != shown) continue;
    if (std::fabs(shown) <= FLT_MAX && static_cast<float>(shown) == f) return shown;
    return static_cast<double>(f);
  }
  return shown;  // not a float's shown value: the server rounds it as it will
}

bool is_zoneless_date_type(DbType kind, std::string_view t) {
  switch (kind) {
    case DbType::MySQL:
    case DbType::SQLite: return t == "DATE" || t == "TIME" || t == "DATETIME";
    case DbType::PostgreSQL: return t == "DATE" || t == "TIME" || t == "TIMESTAMP";
    case DbType::SQLServer:
      return t == "Daten" || t == "Timen" || t == "Datetime2" || t == "Datetime" || t == "Datetime4" ||
             t == "Datetimen";
    default: return false;
  }
}

}  // namespace kavrin
