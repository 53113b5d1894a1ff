#pragma once
// Greedy token choice: the highest score, ties going to the highest id.

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/result.hpp"

namespace kavrin::llm {

// A score that is not a finite number means the network broke down (damaged
// weights, an overflow); no token can be chosen from it.
inline Result<uint32_t> greedy_token(const std::vector<float>& scores) {
  if (scores.empty()) return make_error("The model produced no scores");
  uint32_t best = 0;
  for (uint32_t i = 0; i < scores.size(); ++i) {
    if (!std::isfinite(scores[i]))
      return make_error("The model produced scores that are not finite numbers (NaN or infinity); "
                        "the model file may be damaged");
    if (scores[i] >= scores[best]) best = i;
  }
  return best;
}

}  // namespace kavrin::llm
