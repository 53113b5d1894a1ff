#pragma once
// A sink that keeps every piece of a streamed result, for tests.
#include <vector>

#include "db/result_pieces.hpp"

namespace kavrin::testing {

struct CollectedPieces final : ResultPieces {
  std::vector<QueryResult> pieces;
  void piece(QueryResult p) override { pieces.push_back(std::move(p)); }

  size_t row_count() const {
    size_t n = 0;
    for (const auto& p : pieces) n += p.rows.size();
    return n;
  }
};

}  // namespace kavrin::testing
