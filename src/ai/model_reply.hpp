#pragma once
// What a model back end answers: its whole text and the two token counts.

#include <cstdint>
#include <string>

namespace kavrin::ai {

struct ModelReply {
  std::string text;
  uint32_t tokens_in = 0;
  uint32_t tokens_out = 0;
};

}  // namespace kavrin::ai
