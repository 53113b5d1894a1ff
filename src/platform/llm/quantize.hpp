#pragma once
// Conversions between floats and the stored tensor types.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/llm/tensor_types.hpp"

namespace kavrin::llm {

// Bytes that `n` values take in `type` (n a multiple of the block size).
size_t row_bytes(TensorType type, size_t n);

// Expands `n` stored values of `type` into floats.
void dequantize_row(TensorType type, const void* src, float* dst, size_t n);

// Plain reference quantizers (round to nearest per block); they build test and
// benchmark models, they are not tuned for quality.
void quantize_row(TensorType type, const float* src, void* dst, size_t n);
std::vector<uint8_t> quantize(TensorType type, const std::vector<float>& values);

// How the activations are given to the dot product of a weight type.
enum class ActivationKind { Float, Q32, Q256 };
ActivationKind activation_kind(TensorType type);
// Bytes one activation row of `n` values takes for that kind.
size_t activation_bytes(ActivationKind kind, size_t n);
void quantize_activations(ActivationKind kind, const float* src, void* dst, size_t n);

}  // namespace kavrin::llm
