#pragma once
// A compiled Oniguruma pattern over UTF-8 text.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kavrin::llm {

class OnigRegex {
 public:
  static Result<OnigRegex> compile(const std::string& pattern);

  // Byte ranges [begin, end) of the successive non-empty matches in `text`,
  // which must be valid UTF-8.
  Result<std::vector<std::pair<size_t, size_t>>> find_all(std::string_view text) const;

 private:
  struct Holder;
  std::shared_ptr<Holder> regex_;
};

}  // namespace kavrin::llm
