#pragma once
// Many rows of one column set into one table, as an import sends them. A
// backend prepares the INSERT once and commits in batches; each row still
// succeeds or fails on its own, and its outcome is told only once it is final
// (committed, or refused), so a count never has to be taken back.

#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "models/record_io.hpp"

namespace kavrin {

// The outcome of one row, called once per row in the order the rows were given.
using RowOutcomeFn = std::function<void(const Status&)>;

class RowInserter {
 public:
  virtual ~RowInserter() = default;
  // Queues one row, its values in the order of the columns given at the
  // start; outcomes of earlier rows may be told meanwhile.
  virtual void insert(std::vector<Json> values) = 0;
  // Commits what is pending and tells every outcome still owed; takes no row after it.
  virtual void finish() = 0;
};

}  // namespace kavrin
