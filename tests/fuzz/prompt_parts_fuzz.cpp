// The texts around a generation on any input: the cleaning of a model's
// answer, the exclusion patterns, the prompts and the token estimate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/prompt_parts.hpp"
#include "common/text.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string cleaned = ai::clean_sql(text);
  if (cleaned.size() > text.size()) __builtin_trap();
  // Valid UTF-8 in, valid UTF-8 out: a cut never splits a character.
  if (text::is_valid_utf8(text) && !text::is_valid_utf8(cleaned)) __builtin_trap();
  (void)ai::clean_sql(cleaned);
  const size_t half = size / 2;
  auto patterns = ai::split_exclude_patterns(text.substr(0, half));
  (void)ai::is_excluded(text.substr(half), patterns);
  auto parts = ai::build_prompt_parts("MySQL", text.substr(0, half), text.substr(half));
  (void)ai::chatml_prompt(parts);
  (void)ai::estimate_tokens(text);
  return 0;
}
