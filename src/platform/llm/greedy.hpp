#pragma once
// Greedy token choice: the highest score, ties going to the highest id.

#include <cstdint>
#include <vector>

namespace kavrin::llm {

inline uint32_t greedy_token(const std::vector<float>& scores) {
  uint32_t best = 0;
  for (uint32_t i = 0; i < scores.size(); ++i)
    if (scores[i] >= scores[best]) best = i;
  return best;
}

}  // namespace kavrin::llm
