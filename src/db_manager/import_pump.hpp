#pragma once
// Reading overlaps inserting: an import's rows are read from the file on a
// thread of their own and handed to the inserting thread in blocks of cells
// through a short queue, so neither waits on the other for long and memory
// stays bounded by the queue. The cells become values on the inserting
// thread, which also frees them.

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "db_manager/import_source.hpp"

namespace kavrin {

using RowValues = std::vector<Json>;
// One row's values from its cells, which it may take.
using MakeRowFn = std::function<RowValues(std::span<sheet::Cell> cells)>;
// Runs on the calling thread, once per row in file order.
using TakeRowFn = std::function<void(RowValues values)>;

// Reads the rows from `skip` on, at most `limit` of them; answers the source's
// own failure, after every row read before it was taken. A stop ends it between
// rows of the file and between rows taken; the caller asks `stop` whether it did.
Status pump_rows(ImportSource& source, uint64_t skip, uint64_t limit, const MakeRowFn& make, const TakeRowFn& take,
                 std::stop_token stop = {});

}  // namespace kavrin
