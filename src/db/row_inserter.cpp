/*
 * Converts row values between Json and CellValue views in both directions, and builds on that the
 * path by which a row of views reaches an inserter that takes JSON. cell_values_of maps a whole
 * row through cell_value_of; insert_cells goes the other way through to_json and passes the result
 * to the virtual insert. Text and document views point into the source Json, so it must stay alive
 * and unchanged while they are used.
 */
#include "db/row_inserter.hpp"

#include <limits>

namespace kavrin {

CellValue cell_value_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return CellValue::null();
    case Json::value_t::string: return CellValue::of_text(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return CellValue::of_boolean(value.get<bool>());
    case Json::value_t::number_integer: return CellValue::of_integer(value.get<int64_t>());
    // An unsigned number that fits int64_t becomes Integer, so 5 gets the same kind however it was
    // parsed; only 9223372036854775808 and above stay Unsigned.
    case Json::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return CellValue::of_integer(static_cast<int64_t>(u));
      CellValue out{CellValue::Kind::Unsigned};
      out.unsigned_integer = u;
      return out;
    }
    case Json::value_t::number_float: return CellValue::of_real(value.get<double>());
    default: {
      CellValue out{CellValue::Kind::Document};
      out.document = &value;
      return out;
    }
  }
}

std::vector<CellValue> cell_values_of(const std::vector<Json>& values) {
  std::vector<CellValue> row;
  row.reserve(values.size());
  for (const auto& v : values) row.push_back(cell_value_of(v));
  return row;
}

Json to_json(const CellValue& cell) {
  switch (cell.kind) {
    case CellValue::Kind::Null: return Json(nullptr);
    case CellValue::Kind::Text: return Json(std::string(cell.text));
    case CellValue::Kind::Integer: return Json(cell.integer);
    case CellValue::Kind::Unsigned: return Json(cell.unsigned_integer);
    case CellValue::Kind::Real: return Json(cell.real);
    case CellValue::Kind::Boolean: return Json(cell.integer != 0);
    case CellValue::Kind::Document: return cell.document ? *cell.document : Json(nullptr);
  }
  return Json(nullptr);
}

void RowInserter::insert_cells(std::span<const CellValue> row) {
  std::vector<Json> values;
  values.reserve(row.size());
  for (const auto& cell : row) values.push_back(to_json(cell));
  insert(std::move(values));
}

}  // namespace kavrin
