#pragma once
// Many rows of one column set into one table, as an import sends them. A
// backend may prepare the INSERT once and commit in batches; each row still
// succeeds or fails on its own.

#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "models/record_io.hpp"

namespace kavrin {

class RowInserter {
 public:
  virtual ~RowInserter() = default;
  // One row, its values in the order of the columns given at the start.
  virtual Status insert(std::span<const Json> values) = 0;
  // Commits what is pending; the inserter takes no row after it.
  virtual Status finish() = 0;
};

}  // namespace kavrin
