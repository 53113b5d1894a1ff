#pragma once
// Small Qwen2 networks for tests: random or hand-set float weights, written as
// GGUF with the matrices in any stored type.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/llm/tensor_types.hpp"
#include "support/gguf_writer.hpp"

namespace kavrin::testing {

struct TinyTensor {
  std::vector<uint64_t> dims;  // dims[0] is the row length
  std::vector<float> values;
};

struct TinyQwen2 {
  uint32_t vocabulary = 80;
  uint32_t embedding = 64;
  uint32_t layers = 2;
  uint32_t heads = 4;
  uint32_t kv_heads = 2;
  uint32_t feed_forward = 96;
  uint32_t context = 256;
  float rope_base = 1000000.0f;
  float rms_epsilon = 1e-6f;
  bool tied_output = true;
  float weight_spread = 0.3f;  // standard deviation of the random matrices
  std::map<std::string, TinyTensor> tensors;

  // Every tensor with random values (norm weights near one).
  void randomize(uint32_t seed);
  // Layers that add nothing and an output that always prefers `token`.
  void always_answer(uint32_t token);

  // Changes the stored bytes of a tensor before they are written (a damaged file).
  using StoredEdit = std::function<void(const std::string& name, std::vector<uint8_t>& stored)>;

  // Matrices in `matrix_type`; norms and biases stay F32.
  GgufWriter writer(llm::TensorType matrix_type = llm::TensorType::F32, const StoredEdit& edit = {}) const;
  bool write(const std::string& path, llm::TensorType matrix_type = llm::TensorType::F32) const;
  // The matrices as the stored type gives them back, for float references.
  TinyQwen2 dequantized(llm::TensorType matrix_type) const;
  // Raw little-endian floats plus a JSON list of {name, dims, offset}.
  void dump_floats(const std::string& bin_path, const std::string& manifest_path) const;

 private:
  void shape_tensors();
};

}  // namespace kavrin::testing
