// Prefill products alone: the matrices of the 24 Qwen2-0.5B layers (query
// and output 896 x 896, key and value 128 x 896, gate and up 4864 x 896, down
// 896 x 4864; far more than the caches hold, as in a model) applied to a
// prompt of positions, layer after layer, with the fastest kernel set
// against the peer, the plain avx512 set of the same build (float tiles), in
// the same process and interleaved, median of the rounds. The figure a model's
// prefill moves with, without writing a model file first.
//   bench_llm_prefill [--types BF16,F16] [--threads 1,2,8] [--prompt 512] [--rounds 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/llm/compute_pool.hpp"
#include "platform/llm/kernels.hpp"
#include "platform/llm/matmul.hpp"
#include "platform/llm/quantize.hpp"
#include "platform/llm/tensor_types.hpp"

namespace {

using namespace kavrin::llm;
using Clock = std::chrono::steady_clock;

struct Shape {
  size_t rows, cols;
};
constexpr Shape kLayer[] = {{896, 896}, {128, 896}, {128, 896}, {896, 896}, {4864, 896}, {4864, 896}, {896, 4864}};

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

TensorType type_named(const std::string& name) {
  for (uint32_t t = 0; t < kTypeSlots; ++t)
    if (tensor_type_info(t) && tensor_type_name(t) == name) return static_cast<TensorType>(t);
  std::fprintf(stderr, "unknown type %s\n", name.c_str());
  std::exit(2);
}

struct Layer {
  std::vector<std::vector<uint8_t>> data;
  std::vector<WeightMatrix> matrices;
  size_t multiply_adds = 0;  // per position
};

constexpr size_t kLayers = 24;

// Random rows: a few quantized ones repeated (the speed depends on the bytes read, not their values).
Layer make_layer(TensorType type, std::mt19937& rng) {
  Layer layer;
  std::normal_distribution<float> dist(0.0f, 0.05f);
  for (const Shape& s : kLayer) {
    constexpr size_t kPool = 64;
    std::vector<float> values(kPool * s.cols);
    for (float& v : values) v = dist(rng);
    const std::vector<uint8_t> pool = quantize(type, values);
    const size_t bytes = row_bytes(type, s.cols);
    std::vector<uint8_t> data(s.rows * bytes);
    for (size_t r = 0; r < s.rows; ++r) std::memcpy(&data[r * bytes], &pool[(rng() % kPool) * bytes], bytes);
    layer.data.push_back(std::move(data));
    layer.multiply_adds += s.rows * s.cols;
  }
  for (size_t i = 0; i < layer.data.size(); ++i)
    layer.matrices.push_back({type, kLayer[i].rows, kLayer[i].cols, layer.data[i].data(), row_bytes(type, kLayer[i].cols)});
  return layer;
}

// Seconds for the layers' products over `positions` inputs.
double run_layers(MatMul& matmul, const std::vector<Layer>& layers, const std::vector<float>& x, size_t positions,
                  std::vector<float>& y) {
  const auto start = Clock::now();
  for (const Layer& layer : layers)
    for (const WeightMatrix& w : layer.matrices) matmul.multiply(w, x.data(), positions, y.data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> types = {"BF16", "F16"};
  std::vector<unsigned> threads = {1, 2, ComputePool::default_threads()};
  size_t positions = 512, rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::fprintf(stderr, "%s needs a value\n", arg.c_str()), 2;
    const std::string value = argv[++i];
    if (arg == "--types") {
      types = split_list(value);
    } else if (arg == "--threads") {
      threads.clear();
      for (const std::string& t : split_list(value)) threads.push_back(static_cast<unsigned>(std::stoul(t)));
    } else if (arg == "--prompt") {
      positions = std::stoul(value);
    } else if (arg == "--rounds") {
      rounds = std::max<size_t>(1, std::stoul(value));
    } else {
      return std::fprintf(stderr, "usage: bench_llm_prefill [--types BF16,F16] [--threads 1,2,8] [--prompt 512] [--rounds 7]\n"), 2;
    }
  }
  const KernelSet& best = best_kernels();
  const KernelSet* peer = avx512_kernels();
  if (!peer) return std::fprintf(stderr, "the CPU has no AVX-512: nothing to compare\n"), 0;

  std::mt19937 rng(5);
  std::vector<float> x(positions * 4864), y(positions * 4864);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (float& v : x) v = dist(rng);
  std::printf("the products of %zu Qwen2-0.5B layers over %zu positions, median of %zu rounds; peer: the %s set\n", kLayers, positions,
              rounds, peer->name);
  std::printf("%-6s %7s %14s %14s %12s %12s\n", "type", "threads", best.name, peer->name, "GFLOP/s", "ratio");
  for (const std::string& name : types) {
    std::vector<Layer> layers;
    for (size_t l = 0; l < kLayers; ++l) layers.push_back(make_layer(type_named(name), rng));
    for (unsigned t : threads) {
      ComputePool pool(t);
      MatMul ours(pool, best), theirs(pool, *peer);
      run_layers(ours, layers, x, positions, y);
      run_layers(theirs, layers, x, positions, y);
      std::vector<double> a, b;
      for (size_t r = 0; r < rounds; ++r) {
        a.push_back(run_layers(ours, layers, x, positions, y));
        b.push_back(run_layers(theirs, layers, x, positions, y));
      }
      const double mine = median(a), other = median(b);
      const double flops = 2.0 * static_cast<double>(kLayers * layers.front().multiply_adds * positions);
      std::printf("%-6s %7u %11.0f ms %11.0f ms %12.1f %11.2fx\n", name.c_str(), t, mine * 1e3, other * 1e3, flops / mine / 1e9,
                  other / mine);
    }
  }
  return 0;
}
