#pragma once
// Byte-level BPE tokenizer read from a tokenizer.json file: added tokens,
// normalizer, pre-tokenizers, BPE model, post-processor and decoder. Component
// types it does not implement are refused when the file is loaded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kavrin::llm {

class BpeTokenizer {
 public:
  static Result<BpeTokenizer> load_file(const std::string& path);
  static Result<BpeTokenizer> load_json(std::string_view json_text);

  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
  Result<std::string> decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const;
  // Id of a token text, added tokens included.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  bool is_special(uint32_t id) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kavrin::llm
