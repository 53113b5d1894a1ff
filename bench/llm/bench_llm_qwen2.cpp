// Built-in model speed: a random-weight network of the Qwen2-0.5B shape in
// Q8_0 and Q4_0. For 1, 2 and all threads it prints prefill and decode
// tokens/s, the weight bytes read per second while decoding, and that figure
// as a share of the peer: a streaming read of memory by the same threads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/llm/compute_pool.hpp"
#include "platform/llm/gguf.hpp"
#include "platform/llm/mapped_file.hpp"
#include "platform/llm/qwen2_model.hpp"
#include "platform/llm/tensor_types.hpp"
#include "support/gguf_writer.hpp"

namespace {

using namespace kavrin;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLayers = 24, kEmbedding = 896, kFeedForward = 4864, kHeads = 14, kKvHeads = 2;
constexpr uint32_t kVocabulary = 151936;  // the Qwen2 vocabulary with its padding
constexpr size_t kPromptTokens = 512, kDecodeTokens = 128;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  }
};

// Random blocks: small scales so activations stay finite, random quants.
std::vector<uint8_t> random_matrix(llm::TensorType type, size_t cols, size_t rows, Random& rng) {
  auto info = *llm::tensor_type_info(static_cast<uint32_t>(type));
  const size_t blocks = cols / info.block_elements * rows;
  std::vector<uint8_t> data(blocks * info.block_bytes);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng.next();
    std::memcpy(&data[i], &v, 8);
  }
  const llm::f16_bits scale = llm::f32_to_f16(type == llm::TensorType::Q8_0 ? 0.0005f : 0.004f);
  for (size_t b = 0; b < blocks; ++b) std::memcpy(&data[b * info.block_bytes], &scale, 2);
  return data;
}

std::string write_model(llm::TensorType type, const std::string& path) {
  Random rng;
  testing::GgufWriter w;
  w.add_string("general.architecture", "qwen2");
  w.add_uint32("qwen2.block_count", kLayers);
  w.add_uint32("qwen2.embedding_length", kEmbedding);
  w.add_uint32("qwen2.feed_forward_length", kFeedForward);
  w.add_uint32("qwen2.attention.head_count", kHeads);
  w.add_uint32("qwen2.attention.head_count_kv", kKvHeads);
  w.add_uint32("qwen2.context_length", 32768);
  w.add_float32("qwen2.rope.freq_base", 1000000.0f);
  w.add_float32("qwen2.attention.layer_norm_rms_epsilon", 1e-6f);
  const uint32_t t = static_cast<uint32_t>(type), kv = kKvHeads * (kEmbedding / kHeads);
  auto ones = [](size_t n) { return std::vector<float>(n, 1.0f); };
  auto small = [&](size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = static_cast<float>(static_cast<int>(rng.next() % 200) - 100) * 1e-3f;
    return v;
  };
  w.add_tensor("token_embd.weight", {kEmbedding, kVocabulary}, t, random_matrix(type, kEmbedding, kVocabulary, rng));
  w.add_f32_tensor("output_norm.weight", {kEmbedding}, ones(kEmbedding));
  for (uint32_t i = 0; i < kLayers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    w.add_f32_tensor(p + "attn_norm.weight", {kEmbedding}, ones(kEmbedding));
    w.add_f32_tensor(p + "ffn_norm.weight", {kEmbedding}, ones(kEmbedding));
    w.add_f32_tensor(p + "attn_q.bias", {kEmbedding}, small(kEmbedding));
    w.add_f32_tensor(p + "attn_k.bias", {kv}, small(kv));
    w.add_f32_tensor(p + "attn_v.bias", {kv}, small(kv));
    w.add_tensor(p + "attn_q.weight", {kEmbedding, kEmbedding}, t, random_matrix(type, kEmbedding, kEmbedding, rng));
    w.add_tensor(p + "attn_k.weight", {kEmbedding, kv}, t, random_matrix(type, kEmbedding, kv, rng));
    w.add_tensor(p + "attn_v.weight", {kEmbedding, kv}, t, random_matrix(type, kEmbedding, kv, rng));
    w.add_tensor(p + "attn_output.weight", {kEmbedding, kEmbedding}, t, random_matrix(type, kEmbedding, kEmbedding, rng));
    w.add_tensor(p + "ffn_gate.weight", {kEmbedding, kFeedForward}, t, random_matrix(type, kEmbedding, kFeedForward, rng));
    w.add_tensor(p + "ffn_up.weight", {kEmbedding, kFeedForward}, t, random_matrix(type, kEmbedding, kFeedForward, rng));
    w.add_tensor(p + "ffn_down.weight", {kFeedForward, kEmbedding}, t, random_matrix(type, kFeedForward, kEmbedding, rng));
  }
  if (!w.write(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

// The peer: every thread sums its share of a buffer far larger than the caches.
double read_bandwidth(unsigned threads, const std::vector<uint64_t>& buffer) {
  llm::ComputePool pool(threads);
  double best = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<uint64_t> sums(threads * 8, 0);
    auto start = Clock::now();
    pool.run([&](unsigned index, unsigned count) {
      // Four streams in lockstep: one sequential stream per core stays well
      // below what the memory gives, as the prefetcher covers one stream only so far.
      constexpr size_t kStreams = 4;
      using Lanes = uint64_t __attribute__((vector_size(16)));
      const size_t part = buffer.size() / count / kStreams / 8 * 8;
      const uint64_t* p = buffer.data() + index * part * kStreams;
      Lanes acc[kStreams] = {};
      for (size_t i = 0; i < part; i += 8)
        for (size_t k = 0; k < kStreams; ++k)
          for (size_t j = 0; j < 8; j += 2) {
            Lanes v;
            std::memcpy(&v, p + k * part + i + j, sizeof v);
            acc[k] += v;
          }
      Lanes all = acc[0] + acc[1] + acc[2] + acc[3];
      sums[index * 8] = all[0] + all[1];
    });
    double t = seconds_since(start);
    volatile uint64_t sink = 0;
    for (uint64_t s : sums) sink = sink + s;
    best = std::max(best, static_cast<double>(buffer.size() * sizeof(uint64_t)) / t / 1e9);
  }
  return best;
}

}  // namespace

int main() {
  const unsigned all = llm::ComputePool::default_threads();
  std::vector<unsigned> thread_counts{1, 2};
  if (all > 2) thread_counts.push_back(all);

  std::vector<uint64_t> buffer(size_t{1} << 28);  // 2 GiB
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = i;
  std::vector<double> bandwidth;
  for (unsigned t : thread_counts) bandwidth.push_back(read_bandwidth(t, buffer));
  buffer = {};
  buffer.shrink_to_fit();

  const std::string dir = std::filesystem::temp_directory_path().string();
  std::printf("Qwen2-0.5B shape (%u layers, %u wide, %u FFN, %u/%u heads, %u vocabulary), random weights\n", kLayers,
              kEmbedding, kFeedForward, kHeads, kKvHeads, kVocabulary);
  for (llm::TensorType type : {llm::TensorType::Q8_0, llm::TensorType::Q4_0}) {
    const std::string name = llm::tensor_type_name(static_cast<uint32_t>(type));
    const std::string path = write_model(type, dir + "/kavrin-bench-qwen2-" + name + ".gguf");
    auto file = llm::MappedFile::open(path);
    if (!file.ok() || !file->map().ok()) return 1;
    auto gguf = llm::GgufFile::parse(file.value());
    if (!gguf.ok()) return std::fprintf(stderr, "%s\n", gguf.error().c_str()), 1;
    auto model = llm::Qwen2Model::load(gguf.value(), std::move(file.value()), 1);
    if (!model.ok()) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
    llm::Qwen2Model& m = *model.value();
    const double weight_gb = static_cast<double>(m.weight_bytes()) / 1e9;
    std::printf("\n%s: %.3f GB of weights read per token, kernels %s\n", name.c_str(), weight_gb, m.kernel_name());
    std::printf("%8s %14s %14s %12s %12s %10s\n", "threads", "prefill tok/s", "decode tok/s", "weights GB/s",
                "memory GB/s", "of bound");
    std::mt19937 rng(1);
    std::vector<uint32_t> prompt(kPromptTokens);
    for (uint32_t& id : prompt) id = rng() % 151643;
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      m.set_threads(thread_counts[i]);
      auto start = Clock::now();
      auto logits = m.forward(prompt, 0);
      const double prefill = seconds_since(start);
      if (!logits.ok()) return std::fprintf(stderr, "%s\n", logits.error().c_str()), 1;
      uint32_t token = prompt.back();
      start = Clock::now();
      for (size_t k = 0; k < kDecodeTokens; ++k) {
        auto step = m.forward(std::span<const uint32_t>(&token, 1), kPromptTokens + k);
        if (!step.ok()) return std::fprintf(stderr, "%s\n", step.error().c_str()), 1;
        token = static_cast<uint32_t>((token * 7919u + 13u) % 151643u);
      }
      const double decode_rate = static_cast<double>(kDecodeTokens) / seconds_since(start);
      const double achieved = weight_gb * decode_rate;
      std::printf("%8u %14.1f %14.1f %12.1f %12.1f %9.0f%%\n", thread_counts[i],
                  static_cast<double>(kPromptTokens) / prefill, decode_rate, achieved, bandwidth[i],
                  100.0 * achieved / bandwidth[i]);
      std::fflush(stdout);
    }
    std::filesystem::remove(path);
  }
  std::printf("\n'of bound' = weight bytes x decode tokens/s / streaming read bandwidth of the same threads\n");
  return 0;
}
