// Built-in model speed. Without arguments: random-weight networks of the
// Qwen2-0.5B shape in Q8_0 and Q4_0; `--types Q5_0,Q6_K,...` picks others; GGUF
// paths measure those files instead. For each thread count (1, 2 and all, or
// `--threads 1,2,8`) it prints prefill and decode tokens/s, the weight bytes
// read per second while decoding, and that figure as a share of the peer: a
// streaming read of memory by the same threads (the bandwidth bound), taken
// just before and just after each decode and averaged, so that a shared host's
// drifting bandwidth moves both figures alike. Prefill is also given against
// the first model of the same round. `--rounds N` loads every model first and
// then measures them all N times over, one after the other, and prints the
// medians with the lowest and highest share of the bound: on a shared host a
// single run says as much about the neighbours as about the code.
// `--llama-bench` measures as llama-bench does, so the figures compare with its
// pp512 and tg128 directly: per model and thread count one warm-up prefill and
// one warm-up decoding step, then each round a prefill at position 0 and a
// decode of N tokens from position 0 (a new sequence), nothing read between
// them; mean and standard deviation over the rounds (5 unless --rounds says).
//   bench_llm_qwen2 [--threads 1,2,8] [--prompt 512] [--decode 128] [--rounds 1] [--types Q8_0,Q4_0] [--llama-bench] [file.gguf ...]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/llm/compute_pool.hpp"
#include "platform/llm/gguf.hpp"
#include "platform/llm/mapped_file.hpp"
#include "platform/llm/quantize.hpp"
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

// Random weights: a pool of quantized random rows, repeated over the matrix
// in a scrambled order (the speed depends on the bytes read, not on their values).
struct RowPool {
  llm::TensorType type;
  size_t cols = 0, rows = 0, row_bytes = 0;
  std::vector<uint8_t> data;
};

RowPool make_pool(llm::TensorType type, size_t cols, Random& rng) {
  RowPool pool{type, cols, 256, llm::row_bytes(type, cols), {}};
  std::vector<float> values(pool.rows * cols);
  for (float& v : values) v = static_cast<float>(static_cast<int64_t>(rng.next() % 2001) - 1000) * 4e-5f;
  pool.data = llm::quantize(type, values);
  return pool;
}

std::vector<uint8_t> random_matrix(const RowPool& pool, size_t rows, Random& rng) {
  std::vector<uint8_t> data(rows * pool.row_bytes);
  for (size_t r = 0; r < rows; ++r)
    std::memcpy(&data[r * pool.row_bytes], &pool.data[(rng.next() % pool.rows) * pool.row_bytes], pool.row_bytes);
  return data;
}

// Rows 896 long are not whole super-blocks of the K types: such files store
// them in a simple type of about the same precision, as the common files do.
llm::TensorType narrow_type(llm::TensorType type) {
  switch (type) {
    case llm::TensorType::Q4_K: return llm::TensorType::Q5_0;
    case llm::TensorType::Q5_K: return llm::TensorType::Q5_1;
    case llm::TensorType::Q6_K: return llm::TensorType::Q8_0;
    default: return type;
  }
}

std::string write_model(llm::TensorType type, const std::string& path) {
  Random rng;
  const RowPool narrow = make_pool(narrow_type(type), kEmbedding, rng), wide = make_pool(type, kFeedForward, rng);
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
  const uint32_t t = static_cast<uint32_t>(narrow_type(type)), t_wide = static_cast<uint32_t>(type), kv = kKvHeads * (kEmbedding / kHeads);
  auto ones = [](size_t n) { return std::vector<float>(n, 1.0f); };
  auto small = [&](size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = static_cast<float>(static_cast<int>(rng.next() % 200) - 100) * 1e-3f;
    return v;
  };
  w.add_tensor("token_embd.weight", {kEmbedding, kVocabulary}, t, random_matrix(narrow, kVocabulary, rng));
  w.add_f32_tensor("output_norm.weight", {kEmbedding}, ones(kEmbedding));
  for (uint32_t i = 0; i < kLayers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    w.add_f32_tensor(p + "attn_norm.weight", {kEmbedding}, ones(kEmbedding));
    w.add_f32_tensor(p + "ffn_norm.weight", {kEmbedding}, ones(kEmbedding));
    w.add_f32_tensor(p + "attn_q.bias", {kEmbedding}, small(kEmbedding));
    w.add_f32_tensor(p + "attn_k.bias", {kv}, small(kv));
    w.add_f32_tensor(p + "attn_v.bias", {kv}, small(kv));
    w.add_tensor(p + "attn_q.weight", {kEmbedding, kEmbedding}, t, random_matrix(narrow, kEmbedding, rng));
    w.add_tensor(p + "attn_k.weight", {kEmbedding, kv}, t, random_matrix(narrow, kv, rng));
    w.add_tensor(p + "attn_v.weight", {kEmbedding, kv}, t, random_matrix(narrow, kv, rng));
    w.add_tensor(p + "attn_output.weight", {kEmbedding, kEmbedding}, t, random_matrix(narrow, kEmbedding, rng));
    w.add_tensor(p + "ffn_gate.weight", {kEmbedding, kFeedForward}, t, random_matrix(narrow, kFeedForward, rng));
    w.add_tensor(p + "ffn_up.weight", {kEmbedding, kFeedForward}, t, random_matrix(narrow, kFeedForward, rng));
    w.add_tensor(p + "ffn_down.weight", {kFeedForward, kEmbedding}, t_wide, random_matrix(wide, kEmbedding, rng));
  }
  if (!w.write(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

// The peer: every thread sums its share of a buffer far larger than the caches,
// in the widest loads the CPU has and over several streams at once (one
// sequential stream per core stays well below what the memory gives), the
// best of a few stream counts: the fastest plain read, so the bound is one.
typedef uint64_t Lanes16 __attribute__((vector_size(16)));
typedef uint64_t Lanes32 __attribute__((vector_size(32)));
typedef uint64_t Lanes64 __attribute__((vector_size(64)));

template <size_t kStreams, class Lanes>
uint64_t sum_streams(const uint64_t* p, size_t part) {
  constexpr size_t kWords = sizeof(Lanes) / sizeof(uint64_t);
  Lanes acc[kStreams] = {};
  for (size_t i = 0; i < part; i += 8)
    for (size_t k = 0; k < kStreams; ++k)
      for (size_t j = 0; j < 8; j += kWords) {
        Lanes v;
        std::memcpy(&v, p + k * part + i + j, sizeof v);
        acc[k] += v;
      }
  uint64_t sum = 0;
  for (const Lanes& a : acc)
    for (size_t w = 0; w < kWords; ++w) sum += a[w];
  return sum;
}

template <size_t kStreams>
__attribute__((target("avx512f"))) uint64_t sum_streams_avx512(const uint64_t* p, size_t part) {
  return sum_streams<kStreams, Lanes64>(p, part);
}
template <size_t kStreams>
__attribute__((target("avx2"))) uint64_t sum_streams_avx2(const uint64_t* p, size_t part) {
  return sum_streams<kStreams, Lanes32>(p, part);
}

template <size_t kStreams>
double read_bandwidth_of(unsigned threads, const std::vector<uint64_t>& buffer) {
  static const auto sum = __builtin_cpu_supports("avx512f") ? sum_streams_avx512<kStreams>
                          : __builtin_cpu_supports("avx2")  ? sum_streams_avx2<kStreams>
                                                            : sum_streams<kStreams, Lanes16>;
  llm::ComputePool pool(threads);
  double best = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<uint64_t> sums(threads * 8, 0);
    auto start = Clock::now();
    pool.run([&](unsigned index, unsigned count) {
      const size_t part = buffer.size() / count / kStreams / 8 * 8;
      sums[index * 8] = sum(buffer.data() + index * part * kStreams, part);
    });
    double t = seconds_since(start);
    volatile uint64_t sink = 0;
    for (uint64_t s : sums) sink = sink + s;
    best = std::max(best, static_cast<double>(buffer.size() * sizeof(uint64_t)) / t / 1e9);
  }
  return best;
}

double read_bandwidth(unsigned threads, const std::vector<uint64_t>& buffer) {
  return std::max({read_bandwidth_of<2>(threads, buffer), read_bandwidth_of<4>(threads, buffer),
                   read_bandwidth_of<8>(threads, buffer)});
}


struct Options {
  std::vector<unsigned> threads;
  size_t prompt = kPromptTokens, decode = kDecodeTokens, rounds = 0;  // 0: the mode's own default
  bool llama_bench = false;
  std::vector<llm::TensorType> types{llm::TensorType::Q8_0, llm::TensorType::Q4_0};
  std::vector<std::string> files;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) parts.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "%s\nusage: bench_llm_qwen2 [--threads 1,2,8] [--prompt N] [--decode N] [--rounds N] [--types Q8_0,Q4_0,...] [--llama-bench] [file.gguf ...]\n", why);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--threads") {
      for (const std::string& t : split(value())) o.threads.push_back(static_cast<unsigned>(std::stoul(t)));
    } else if (arg == "--prompt") {
      o.prompt = std::stoul(value());
    } else if (arg == "--decode") {
      o.decode = std::stoul(value());
    } else if (arg == "--rounds") {
      o.rounds = std::stoul(value());
      if (o.rounds == 0) usage("--rounds needs at least one round");
    } else if (arg == "--llama-bench") {
      o.llama_bench = true;
    } else if (arg == "--types") {
      o.types.clear();
      for (const std::string& name : split(value())) {
        bool found = false;
        for (uint32_t code = 0; code < llm::kTypeSlots && !found; ++code)
          if (llm::tensor_type_info(code) && llm::tensor_type_name(code) == name)
            o.types.push_back(static_cast<llm::TensorType>(code)), found = true;
        if (!found) usage(("unknown type " + name).c_str());
      }
    } else if (arg.rfind("--", 0) == 0) {
      usage(("unknown option " + arg).c_str());
    } else {
      o.files.push_back(arg);
    }
  }
  if (o.threads.empty()) {
    const unsigned all = llm::ComputePool::default_threads();
    o.threads = {1, 2};
    if (all > 2) o.threads.push_back(all);
  }
  if (o.prompt == 0 || o.decode == 0) usage("--prompt and --decode need at least one token");
  if (o.rounds == 0) o.rounds = o.llama_bench ? 5 : 1;
  return o;
}

struct Loaded {
  std::string label;
  std::unique_ptr<llm::Qwen2Model> model;
  uint32_t vocabulary;  // the ids that are real tokens
  std::vector<uint32_t> prompt;
  // Per thread count, one entry per round.
  std::vector<std::vector<double>> prefill, prefill_ratio, decode, bandwidth;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `count` single tokens fed at positions from..from + count - 1; answers tokens/s.
double decode_tokens(Loaded& loaded, size_t from, size_t count, uint32_t token) {
  const auto start = Clock::now();
  for (size_t k = 0; k < count; ++k) {
    auto step = loaded.model->forward(std::span<const uint32_t>(&token, 1), from + k);
    if (!step.ok()) std::fprintf(stderr, "%s\n", step.error().c_str()), std::exit(1);
    token = static_cast<uint32_t>((token * 7919u + 13u) % loaded.vocabulary);
  }
  return static_cast<double>(count) / seconds_since(start);
}

double prefill_prompt(Loaded& loaded) {
  const auto start = Clock::now();
  auto logits = loaded.model->forward(loaded.prompt, 0);
  const double rate = static_cast<double>(loaded.prompt.size()) / seconds_since(start);
  if (!logits.ok()) std::fprintf(stderr, "%s\n", logits.error().c_str()), std::exit(1);
  return rate;
}

// llama-bench's way: warm-ups, then pp and tg each from position 0, with only
// the model's own work between them. The streaming read that bounds decoding
// is taken once per thread count, after all its rounds.
int run_like_llama_bench(const Options& options, std::vector<Loaded>& models, const std::vector<uint64_t>& buffer) {
  const std::vector<unsigned>& thread_counts = options.threads;
  for (size_t i = 0; i < thread_counts.size(); ++i) {
    for (Loaded& loaded : models) {
      loaded.model->set_threads(thread_counts[i]);
      prefill_prompt(loaded);
      decode_tokens(loaded, 0, 1, loaded.prompt.front());
    }
    for (size_t round = 0; round < options.rounds; ++round) {
      std::fprintf(stderr, "threads %u, round %zu of %zu\n", thread_counts[i], round + 1, options.rounds);
      for (Loaded& loaded : models) {
        loaded.prefill[i].push_back(prefill_prompt(loaded));
        loaded.prefill_ratio[i].push_back(loaded.prefill[i].back() / models.front().prefill[i].back());
        loaded.decode[i].push_back(decode_tokens(loaded, 0, options.decode, loaded.prompt.front()));
      }
    }
    const double bound = read_bandwidth(thread_counts[i], buffer);
    for (Loaded& loaded : models) loaded.bandwidth[i].assign(1, bound);
  }
  auto mean_sd = [](const std::vector<double>& v) {
    double mean = 0, sq = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    for (double x : v) sq += (x - mean) * (x - mean);
    return std::make_pair(mean, v.size() > 1 ? std::sqrt(sq / static_cast<double>(v.size() - 1)) : 0.0);
  };
  std::printf("\n| %-40s | %7s | %6s | %20s | %9s | %8s |\n", "model", "threads", "test", "t/s", "vs first", "of bound");
  std::printf("| %s | ------: | -----: | -------------------: | --------: | -------: |\n", std::string(40, '-').c_str());
  for (const Loaded& loaded : models) {
    const double weight_gb = static_cast<double>(loaded.model->weight_bytes()) / 1e9;
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      const auto [pp, pp_sd] = mean_sd(loaded.prefill[i]);
      const auto [tg, tg_sd] = mean_sd(loaded.decode[i]);
      char pp_text[32], tg_text[32], ratio[16], share[16];
      std::snprintf(pp_text, sizeof pp_text, "%.2f ± %.2f", pp, pp_sd);
      std::snprintf(tg_text, sizeof tg_text, "%.2f ± %.2f", tg, tg_sd);
      std::snprintf(ratio, sizeof ratio, "%.2fx", median(loaded.prefill_ratio[i]));
      std::snprintf(share, sizeof share, "%.0f%%", 100.0 * weight_gb * tg / loaded.bandwidth[i].front());
      std::printf("| %-40s | %7u | %6s | %21s | %9s | %8s |\n", loaded.label.c_str(), thread_counts[i],
                  ("pp" + std::to_string(options.prompt)).c_str(), pp_text, ratio, "");
      std::printf("| %-40s | %7u | %6s | %21s | %9s | %8s |\n", loaded.label.c_str(), thread_counts[i],
                  ("tg" + std::to_string(options.decode)).c_str(), tg_text, "", share);
    }
  }
  std::printf("\nkernels %s; mean ± sample standard deviation of %zu rounds after one warm-up, as llama-bench prints them; "
              "'vs first' = prefill against the first model, median of the rounds; 'of bound' = weight bytes x decode "
              "tokens/s / streaming read bandwidth of the same threads, read after the rounds\n",
              models.front().model->kernel_name(), options.rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::vector<unsigned>& thread_counts = options.threads;

  std::vector<uint64_t> buffer(size_t{1} << 27);  // 1 GiB
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = i;

  // The models of the run: the given files, or synthetic ones written to the temp folder.
  struct Source {
    std::string label, path;
    bool temporary;
  };
  std::vector<Source> sources;
  const std::string dir = std::filesystem::temp_directory_path().string();
  if (options.files.empty()) {
    std::printf("Qwen2-0.5B shape (%u layers, %u wide, %u FFN, %u/%u heads, %u vocabulary), random weights\n", kLayers,
                kEmbedding, kFeedForward, kHeads, kKvHeads, kVocabulary);
    for (llm::TensorType type : options.types) {
      const std::string name = llm::tensor_type_name(static_cast<uint32_t>(type));
      std::string label = name;
      if (narrow_type(type) != type)
        label += " (" + llm::tensor_type_name(static_cast<uint32_t>(narrow_type(type))) + " where rows are 896 long)";
      sources.push_back({label, dir + "/kavrin-bench-qwen2-" + name + "-" + std::to_string(getpid()) + ".gguf", true});
    }
  } else {
    for (const std::string& f : options.files) sources.push_back({std::filesystem::path(f).filename().string(), f, false});
  }
  std::printf("prompt %zu tokens, decode %zu tokens, %zu round%s\n", options.prompt, options.decode, options.rounds,
              options.rounds == 1 ? "" : "s");

  std::vector<Loaded> models;
  for (size_t s = 0; s < sources.size(); ++s) {
    const Source& source = sources[s];
    if (source.temporary) write_model(options.types[s], source.path);
    auto file = llm::MappedFile::open(source.path);
    if (!file.ok()) return std::fprintf(stderr, "%s: %s\n", source.path.c_str(), file.error().c_str()), 1;
    if (auto mapped = file->map(); !mapped.ok()) return std::fprintf(stderr, "%s\n", mapped.error().c_str()), 1;
    auto gguf = llm::GgufFile::parse(file.value());
    if (!gguf.ok()) return std::fprintf(stderr, "%s\n", gguf.error().c_str()), 1;
    auto model = llm::Qwen2Model::load(gguf.value(), std::move(file.value()), 1);
    if (source.temporary) std::filesystem::remove(source.path);
    if (!model.ok()) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
    const auto vocabulary = static_cast<uint32_t>(std::min<size_t>(model.value()->config().vocabulary, 151643));
    Loaded loaded{source.label, std::move(model.value()), vocabulary, std::vector<uint32_t>(options.prompt),
                  {}, {}, {}, {}};
    std::mt19937 rng(1);
    for (uint32_t& id : loaded.prompt) id = rng() % vocabulary;
    for (auto* series : {&loaded.prefill, &loaded.prefill_ratio, &loaded.decode, &loaded.bandwidth})
      series->resize(thread_counts.size());
    models.push_back(std::move(loaded));
  }

  if (options.llama_bench) return run_like_llama_bench(options, models, buffer);

  for (size_t round = 0; round < options.rounds; ++round) {
    if (options.rounds > 1) std::fprintf(stderr, "round %zu of %zu\n", round + 1, options.rounds);
    for (size_t i = 0; i < thread_counts.size(); ++i)
      for (Loaded& loaded : models) {
        loaded.model->set_threads(thread_counts[i]);
        const double prefill = prefill_prompt(loaded);
        const double bandwidth_before = read_bandwidth(thread_counts[i], buffer);
        loaded.decode[i].push_back(decode_tokens(loaded, options.prompt, options.decode, loaded.prompt.back()));
        loaded.bandwidth[i].push_back((bandwidth_before + read_bandwidth(thread_counts[i], buffer)) / 2);
        loaded.prefill[i].push_back(prefill);
        loaded.prefill_ratio[i].push_back(prefill / models.front().prefill[i].back());
      }
  }

  for (const Loaded& loaded : models) {
    const llm::Qwen2Model& m = *loaded.model;
    const double weight_gb = static_cast<double>(m.weight_bytes()) / 1e9;
    std::printf("\n%s: %.3f GB of weights read per token, kernels %s\n", loaded.label.c_str(), weight_gb, m.kernel_name());
    std::printf("%8s %14s %10s %14s %12s %12s %10s%s\n", "threads", "prefill tok/s", "vs first", "decode tok/s",
                "weights GB/s", "memory GB/s", "of bound", options.rounds > 1 ? "   low-high" : "");
    for (size_t i = 0; i < thread_counts.size(); ++i) {
      std::vector<double> share;
      for (size_t r = 0; r < options.rounds; ++r)
        share.push_back(100.0 * weight_gb * loaded.decode[i][r] / loaded.bandwidth[i][r]);
      const double decode = median(loaded.decode[i]);
      std::printf("%8u %14.1f %9.2fx %14.1f %12.1f %12.1f %9.0f%%", thread_counts[i], median(loaded.prefill[i]),
                  median(loaded.prefill_ratio[i]), decode, weight_gb * decode, median(loaded.bandwidth[i]), median(share));
      if (options.rounds > 1)
        std::printf("   %.0f-%.0f%%", *std::min_element(share.begin(), share.end()), *std::max_element(share.begin(), share.end()));
      std::printf("\n");
    }
  }
  std::printf("\n'of bound' = weight bytes x decode tokens/s / streaming read bandwidth of the same threads, before and after%s\n",
              options.rounds > 1 ? "; each figure the median of the rounds, the share and the prefill ratio taken per round" : "");
  return 0;
}
