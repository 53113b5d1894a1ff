#pragma once
// The Qwen2 decoder network over the weights of a GGUF file, computed on the
// CPU. It keeps the keys and values of the positions fed so far.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "platform/llm/compute_pool.hpp"
#include "platform/llm/gguf.hpp"
#include "platform/llm/matmul.hpp"

namespace kavrin::llm {

struct Qwen2Config {
  size_t layers = 0;
  size_t embedding = 0;
  size_t feed_forward = 0;
  size_t heads = 0;
  size_t kv_heads = 0;
  size_t head_dim = 0;
  size_t vocabulary = 0;
  size_t context = 0;
  float rms_epsilon = 1e-6f;
  float rope_base = 10000.0f;
};

class Qwen2Model {
 public:
  // Builds the network from a parsed file; the model keeps `file` mapped.
  static Result<std::unique_ptr<Qwen2Model>> load(const GgufFile& gguf, MappedFile file,
                                                  unsigned threads = ComputePool::default_threads());

  // Feeds `tokens` at positions start.. and answers the scores of the last one
  // over the vocabulary. Start 0 begins a new sequence.
  Result<std::vector<float>> forward(std::span<const uint32_t> tokens, size_t start);

  const Qwen2Config& config() const { return config_; }
  // Bytes of weights one decoding step reads.
  size_t weight_bytes() const;
  // Replaces the compute threads (benchmarks compare thread counts).
  void set_threads(unsigned threads);
  const char* kernel_name() const { return kernels_->name; }

 private:
  struct Layer {
    std::vector<float> attn_norm, ffn_norm, q_bias, k_bias, v_bias;
    WeightMatrix q, k, v, o, gate, up, down;
  };

  Qwen2Model() = default;
  void ensure_cache(size_t positions);
  void attention(size_t layer_index, size_t n, size_t start);
  void attention_one(size_t layer_index, size_t start);

  MappedFile file_;
  Qwen2Config config_;
  const KernelSet* kernels_ = nullptr;
  std::unique_ptr<ComputePool> pool_;
  std::unique_ptr<MatMul> matmul_;
  WeightMatrix token_embedding_, output_;
  std::vector<float> output_norm_;
  std::vector<Layer> layers_;
  std::vector<float> inv_freq_;

  // Keys and values per layer in half precision, key head after key head and
  // within one position after position: attention reads one head's keys as one
  // stream, and half the bytes of floats.
  std::vector<std::vector<f16_bits>> k_cache_, v_cache_;
  // Where a head's values for a position start in a layer's cache.
  size_t cache_at(size_t head, size_t position) const {
    return (head * cache_capacity_ + position) * config_.head_dim;
  }
  size_t cache_capacity_ = 0;
  size_t cached_ = 0;

  // Work buffers for a pass of n positions.
  std::vector<float> x_, h_, q_, k_, v_, att_, ff_gate_, ff_up_;
  std::vector<float> partial_;  // of attention_one
};

}  // namespace kavrin::llm
