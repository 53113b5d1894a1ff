// tokenizer.json files of any shape: a file either loads or is refused with a
// text, and a loaded one encodes and decodes without fault. Where the quick
// scan of the vocabulary and merges takes a file, the rest it leaves parses
// exactly when the whole file does.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/llm/bpe_tokenizer.hpp"
#include "platform/llm/tokenizer_json_scan.hpp"

using kavrin::llm::BpeTokenizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto scanned = kavrin::llm::scan_tokenizer_json(text))
    if (nlohmann::json::accept(scanned->rest) != nlohmann::json::accept(text)) __builtin_trap();
  auto t = BpeTokenizer::load_json(text);
  if (!t.ok()) return 0;
  for (std::string_view sample : {"SELECT * FROM t WHERE a = 'x';", "<|im_start|>user\nhello<|im_end|>", " \n\t  ",
                                  "na\xc3\xafve caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 123"}) {
    auto ids = t->encode(sample, true);
    if (ids.ok()) {
      (void)t->decode(*ids, false);
      (void)t->decode(*ids, true);
    }
  }
  (void)t->decode({0, 1, 2, 0xFFFFFFFFu}, false);
  (void)t->token_to_id("<|endoftext|>");
  return 0;
}
