#pragma once
// The built-in local model: a Qwen2 GGUF file and the tokenizer.json beside it,
// loaded once, generating greedily on the CPU.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ai/event_sink.hpp"
#include "ai/model_reply.hpp"
#include "common/result.hpp"
#include "platform/llm/bpe_tokenizer.hpp"
#include "platform/llm/compute_pool.hpp"
#include "platform/llm/mapped_file.hpp"
#include "platform/llm/qwen2_model.hpp"

namespace kavrin::ai {

inline constexpr uint32_t kBuiltinTokenLimit = 512;

// Ids that end a generation: "<|endoftext|>" (0 when absent) and "<|im_end|>" (151645 when absent).
std::pair<uint32_t, uint32_t> builtin_stop_ids(const llm::BpeTokenizer& tokenizer);

class BuiltinInference {
 public:
  // Reads the whole model file, then the tokenizer.json of its folder.
  static Result<std::unique_ptr<BuiltinInference>> create(const std::string& model_path,
                                                          unsigned threads = llm::ComputePool::default_threads());

  // One greedy generation of at most `limit` tokens for `prompt`, reporting its
  // stages and pieces to `events`; stops early when `cancel` is set.
  Result<ModelReply> generate(std::string_view prompt, const EventSink& events, const std::atomic<bool>& cancel,
                              uint32_t limit);

  llm::Qwen2Model& model() { return *model_; }
  // The model file as it was when it was read.
  const llm::FileIdentity& file_identity() const { return file_identity_; }

 private:
  BuiltinInference(std::unique_ptr<llm::Qwen2Model> model, llm::BpeTokenizer tokenizer, llm::FileIdentity identity)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)), file_identity_(identity) {}

  std::unique_ptr<llm::Qwen2Model> model_;
  llm::BpeTokenizer tokenizer_;
  llm::FileIdentity file_identity_;
};

}  // namespace kavrin::ai
