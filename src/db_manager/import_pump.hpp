#pragma once
// Reading overlaps inserting: an import's rows are read from the file on a
// thread of their own and handed to the inserting thread in blocks of cells
// through a short queue, so neither waits on the other for long and memory
// stays bounded by the queue: a block ends at a count of rows or of bytes,
// whichever comes first, and the queue holds a few blocks' bytes. The inserting thread reads the cells in place;
// the reader frees them.

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "db_manager/import_source.hpp"

namespace kavrin {

// Runs on the calling thread, once per row in file order; the cells are the
// reader's and live only for the call.
using TakeRowFn = std::function<void(std::span<sheet::Cell> cells)>;

// Reads the rows from `skip` on, `limit` of them (the count an earlier reading
// found), each holding the cells of the `picked` columns (ascending, each
// once; see ImportSource::read_rows); answers the source's own failure, or a source that ends before
// `limit` rows, after every row read before it was taken. A stop ends it between
// rows of the file and between rows taken; the caller asks `stop` whether it did.
Status pump_rows(ImportSource& source, uint64_t skip, uint64_t limit, std::span<const size_t> picked,
                 const TakeRowFn& take, std::stop_token stop = {});

}  // namespace kavrin
