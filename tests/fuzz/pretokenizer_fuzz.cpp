// The byte-level pipeline with Qwen2's split pattern: any UTF-8 text encodes,
// and decodes back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "platform/llm/bpe_tokenizer.hpp"
#include "support/small_tokenizer.hpp"

using kavrin::llm::BpeTokenizer;

namespace {
const BpeTokenizer& tokenizer() {
  static const BpeTokenizer t = [] {
    auto j = kavrin::testing::small_tokenizer();
    // Without the normalizer and the stripping added tokens the round trip is exact.
    j.erase("normalizer");
    j["added_tokens"] = nlohmann::ordered_json::array();
    j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    auto loaded = BpeTokenizer::load_json(j.dump());
    if (!loaded.ok()) __builtin_trap();
    return std::move(loaded).value();
  }();
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ids = tokenizer().encode(text, false);
  if (!kavrin::text::is_valid_utf8(text)) return 0;
  if (!ids.ok()) __builtin_trap();
  auto back = tokenizer().decode(*ids, false);
  if (!back.ok() || *back != text) __builtin_trap();
  return 0;
}
