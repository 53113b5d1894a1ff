/*
 * Loads a GGUF model with its tokenizer and writes an answer one token at a time, taking the
 * best-scored token at each step. create must succeed before generate can run. generate feeds the
 * whole prompt at position 0, then each chosen token at the next position, until a stop token, the
 * limit or a cancel. The model builds on what earlier forward calls fed it, so positions must rise
 * without gaps and two generations must not interleave on one object.
 */
#include "ai/builtin_inference.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <thread>

#include "platform/llm/gguf.hpp"
#include "platform/llm/greedy.hpp"
#include "platform/llm/mapped_file.hpp"

namespace kavrin::ai {
namespace {

constexpr const char* kCancelled = "Generation cancelled by user";

// The acquire load pairs with the release stores in AiManager, which may come from another thread.
bool cancelled(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

void progress(const EventSink& events, std::string_view text) { emit_text(events, "ai-progress", text); }

}  // namespace

// The order matters, as generate unpacks the pair by position.
std::pair<uint32_t, uint32_t> builtin_stop_ids(const llm::BpeTokenizer& tokenizer) {
  return {tokenizer.token_to_id("<|endoftext|>").value_or(0), tokenizer.token_to_id("<|im_end|>").value_or(151645)};
}

// Each stage puts its own prefix before the error, so the message tells which step failed.
Result<std::unique_ptr<BuiltinInference>> BuiltinInference::create(const std::string& model_path, unsigned threads) {
  auto file = llm::MappedFile::open(model_path);
  if (!file.ok()) return make_error("Failed to open model file: " + file.error());
  // Taken while file still owns the open model file; load takes it over below.
  const llm::FileIdentity identity = file->identity();
  std::unique_ptr<llm::Qwen2Model> model;
  {
    if (auto mapped = file->map(); !mapped.ok()) return make_error("Failed to read GGUF file: " + mapped.error());
    auto gguf = llm::GgufFile::parse(file.value());
    if (!gguf.ok()) return make_error("Failed to read GGUF file: " + gguf.error());
    auto built = llm::Qwen2Model::load(gguf.value(), std::move(file.value()), threads);
    if (!built.ok()) return make_error("Failed to load model weights: " + built.error());
    model = std::move(built.value());
  }
  // Only now is the tokenizer looked for: a missing one is reported after the whole model was read.
  const std::string tokenizer_path = (std::filesystem::path(model_path).parent_path() / "tokenizer.json").string();
  // A separate check gives a missing tokenizer its own advice, apart from one that fails to load.
  struct stat st {};
  if (stat(tokenizer_path.c_str(), &st) != 0)
    return make_error("tokenizer.json not found in the models folder. Please place it next to model.gguf");
  auto tokenizer = llm::BpeTokenizer::load_file(tokenizer_path);
  if (!tokenizer.ok()) return make_error("Failed to load tokenizer: " + tokenizer.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BuiltinInference>(new BuiltinInference(std::move(model), std::move(tokenizer.value()), identity));
}

Result<ModelReply> BuiltinInference::generate(std::string_view prompt, const EventSink& events,
                                              const std::atomic<bool>& cancel, uint32_t limit) {
  progress(events, "Tokenizing prompt...");
  KAVRIN_TRY(prompt_ids, tokenizer_.encode(prompt, true));
  if (prompt_ids.empty()) return make_error("Empty prompt");
  const size_t n = prompt_ids.size();
  progress(events, "Prompt tokens: " + std::to_string(n));
  if (cancelled(cancel)) return make_error(kCancelled);

  progress(events, "Prefilling prompt (batch forward)...");
  KAVRIN_TRY(prefill, model_->forward(prompt_ids, 0));
  // The scores from the prompt already yield the first token of the answer.
  KAVRIN_TRY(token, llm::greedy_token(prefill));
  const auto [end_of_text, im_end] = builtin_stop_ids(tokenizer_);

  std::vector<uint32_t> generated;
  // A prompt of 5 tokens fills positions 0 to 4, so the first generated token is fed at 5.
  size_t position = n;
  progress(events, "Prefill done. Starting generation...");
  for (;;) {
    // Tested before the token is stored or sent, so stop tokens reach neither the text nor the
    // count. If one comes first, the reply is empty but still a success.
    if (token == end_of_text || token == im_end) break;
    KAVRIN_TRY(piece, tokenizer_.decode({token}, true));
    generated.push_back(token);
    emit_text(events, "ai-token", piece);
    if (generated.size() % 10 == 0) {
      progress(events, "Generated " + std::to_string(generated.size()) + " tokens...");
      std::this_thread::yield();
    }
    // Reaching the limit is no error: the text so far is returned. Testing before forward saves a
    // pass, so a limit of 3 needs only two passes after the prompt.
    if (generated.size() >= limit) break;
    // A cancel yields an error instead of a partial reply, although pieces were already sent. One
    // that arrives during forward is seen after the next token has gone out.
    if (cancelled(cancel)) return make_error(kCancelled);
    KAVRIN_TRY(scores, model_->forward(std::span<const uint32_t>(&token, 1), position));
    ++position;
    KAVRIN_TRY(next, llm::greedy_token(scores));
    token = next;
  }
  progress(events, "Generation complete.");
  // The answer is decoded from the whole sequence, so a character split across
  // tokens survives; the per-token pieces above may show it as U+FFFD.
  KAVRIN_TRY(text, tokenizer_.decode(generated, true));
  return ModelReply{std::move(text), static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)),
                    static_cast<uint32_t>(generated.size())};
}

}  // namespace kavrin::ai
