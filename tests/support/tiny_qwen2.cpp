/*
 * Builds a small Qwen2 network as a map of named float tensors and turns it into GGUF bytes, a
 * round-tripped copy or a raw float dump. The shape fields are set first, then randomize or
 * always_answer sizes and fills the map. After that, writer, write, dequantized and dump_floats
 * only read the map. The shape fields must not change once the map is filled, because the metadata
 * comes from the fields and the dimensions from the map.
 */
#include "support/tiny_qwen2.hpp"

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/llm/quantize.hpp"

namespace kavrin::testing {

using llm::TensorType;

// Starts from an empty map, so names from an earlier shape do not linger, and leaves each value at
// zero.
void TinyQwen2::shape_tensors() {
  tensors.clear();
  // The key and value width is the head size times kv_heads: with the defaults, 2 * (64 / 4) = 32.
  const uint64_t d = embedding, kv = uint64_t{kv_heads} * (embedding / heads), ff = feed_forward;
  auto add = [&](const std::string& name, std::vector<uint64_t> dims) {
    size_t n = 1;
    for (uint64_t x : dims) n *= x;
    tensors[name] = TinyTensor{std::move(dims), std::vector<float>(n, 0.0f)};
  };
  add("token_embd.weight", {d, vocabulary});
  if (!tied_output) add("output.weight", {d, vocabulary});
  add("output_norm.weight", {d});
  for (uint32_t i = 0; i < layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    add(p + "attn_norm.weight", {d});
    add(p + "ffn_norm.weight", {d});
    add(p + "attn_q.weight", {d, d});
    add(p + "attn_k.weight", {d, kv});
    add(p + "attn_v.weight", {d, kv});
    add(p + "attn_q.bias", {d});
    add(p + "attn_k.bias", {kv});
    add(p + "attn_v.bias", {kv});
    add(p + "attn_output.weight", {d, d});
    add(p + "ffn_gate.weight", {d, ff});
    add(p + "ffn_up.weight", {d, ff});
    add(p + "ffn_down.weight", {ff, d});
  }
}

void TinyQwen2::randomize(uint32_t seed) {
  shape_tensors();
  std::mt19937 rng(seed);
  // The map iterates in name order, so the same seed and shape draw the same values for each
  // tensor.
  for (auto& [name, t] : tensors) {
    const bool norm = name.find("norm") != std::string::npos;
    const float spread = norm ? 0.1f : (name.find("token_embd") != std::string::npos ? 1.0f : weight_spread);
    std::normal_distribution<float> dist(norm ? 1.0f : 0.0f, spread);
    for (float& v : t.values) v = dist(rng);
  }
}

// Zero block weights leave the residual stream at the all-ones embedding. Only the row of `token`
// in the output matrix is non-zero, so its logit is positive while the others are 0. `token` must
// be below vocabulary.
void TinyQwen2::always_answer(uint32_t token) {
  tied_output = false;
  shape_tensors();
  for (auto& [name, t] : tensors)
    if (name.find("norm") != std::string::npos || name == "token_embd.weight") std::fill(t.values.begin(), t.values.end(), 1.0f);
  auto& out = tensors["output.weight"].values;
  // Rows are `embedding` long: token 3 with embedding 64 fills values 192 to 255.
  std::fill(out.begin() + token * embedding, out.begin() + (token + 1) * embedding, 1.0f);
}

GgufWriter TinyQwen2::writer(TensorType matrix_type, const StoredEdit& edit) const {
  GgufWriter w;
  w.add_string("general.architecture", "qwen2");
  w.add_string("general.name", "tiny");
  w.add_uint32("qwen2.block_count", layers);
  w.add_uint32("qwen2.embedding_length", embedding);
  w.add_uint32("qwen2.feed_forward_length", feed_forward);
  w.add_uint32("qwen2.attention.head_count", heads);
  w.add_uint32("qwen2.attention.head_count_kv", kv_heads);
  w.add_uint32("qwen2.context_length", context);
  w.add_float32("qwen2.rope.freq_base", rope_base);
  w.add_float32("qwen2.attention.layer_norm_rms_epsilon", rms_epsilon);
  for (const auto& [name, t] : tensors) {
    const TensorType type = t.dims.size() == 1 ? TensorType::F32 : matrix_type;
    std::vector<uint8_t> stored = llm::quantize(type, t.values);
    // The edit may change the length as well as the bytes; the declared dims stay as they were.
    if (edit) edit(name, stored);
    w.add_tensor(name, t.dims, static_cast<uint32_t>(type), std::move(stored));
  }
  return w;
}

bool TinyQwen2::write(const std::string& path, TensorType matrix_type) const { return writer(matrix_type).write(path); }

TinyQwen2 TinyQwen2::dequantized(TensorType matrix_type) const {
  TinyQwen2 copy = *this;
  for (auto& [name, t] : copy.tensors) {
    // One-dimensional tensors are skipped because writer stores them as F32.
    if (t.dims.size() == 1) continue;
    std::vector<uint8_t> q = llm::quantize(matrix_type, t.values);
    llm::dequantize_row(matrix_type, q.data(), t.values.data(), t.values.size());
  }
  return copy;
}

void TinyQwen2::dump_floats(const std::string& bin_path, const std::string& manifest_path) const {
  std::ofstream bin(bin_path, std::ios::binary | std::ios::trunc);
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["embedding"] = embedding, manifest["heads"] = heads, manifest["kv_heads"] = kv_heads;
  manifest["rope_base"] = rope_base, manifest["rms_epsilon"] = rms_epsilon, manifest["layers"] = layers;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    list.push_back({{"name", name}, {"dims", t.dims}, {"offset", offset}});
    bin.write(reinterpret_cast<const char*>(t.values.data()), static_cast<std::streamsize>(t.values.size() * 4));
    // Offsets count bytes: with the defaults the first tensor, blk.0.attn_k.bias, has 32 floats,
    // so the second starts at 128.
    offset += t.values.size() * 4;
  }
  manifest["tensors"] = list;
  std::ofstream(manifest_path) << manifest.dump();
}

}  // namespace kavrin::testing
