#pragma once
// Many rows of one column set into one table, as an import sends them. A
// backend prepares the INSERT once and commits in batches; each row still
// succeeds or fails on its own, and its outcome is told only once it is final
// (committed, or refused), so a count never has to be taken back.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/record_io.hpp"

namespace kavrin {

// The outcome of one row, called once per row in the order the rows were given.
using RowOutcomeFn = std::function<void(const Status&)>;

// One value of a row, viewed where its owner holds it (a reader's block of
// cells, a JSON value): valid only for the call that is given it. It says the
// same as the JSON value `to_json` makes of it, without a copy of its text.
struct CellValue {
  enum class Kind : uint8_t { Null, Text, Integer, Unsigned, Real, Boolean, Document };
  Kind kind = Kind::Null;
  std::string_view text;               // Text
  int64_t integer = 0;                 // Integer, Boolean (0 or 1)
  uint64_t unsigned_integer = 0;       // Unsigned: beyond int64_t
  double real = 0;                     // Real
  const Json* document = nullptr;      // Document: an object or an array

  static CellValue null() { return {}; }
  static CellValue of_text(std::string_view t) { return CellValue{Kind::Text, t}; }
  static CellValue of_integer(int64_t i) { return CellValue{Kind::Integer, {}, i}; }
  static CellValue of_real(double d) { return CellValue{Kind::Real, {}, 0, 0, d}; }
  static CellValue of_boolean(bool b) { return CellValue{Kind::Boolean, {}, b ? 1 : 0}; }
};

// The value as a view of `value`, which must outlive it.
CellValue cell_value_of(const Json& value);
// Views of every value of a row, which must outlive them.
std::vector<CellValue> cell_values_of(const std::vector<Json>& values);
Json to_json(const CellValue& cell);

class RowInserter {
 public:
  virtual ~RowInserter() = default;
  // Queues one row, its values in the order of the columns given at the
  // start; outcomes of earlier rows may be told meanwhile.
  virtual void insert(std::vector<Json> values) = 0;
  // The same for a row of views, copied before the call returns. Backends
  // with a bulk path take it without making a JSON value of every cell.
  virtual void insert_cells(std::span<const CellValue> row);
  // Commits what is pending and tells every outcome still owed; takes no row after it.
  virtual void finish() = 0;
};

}  // namespace kavrin
