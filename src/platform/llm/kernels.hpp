#pragma once
// Dot products of stored weight rows with prepared activations, in sets built
// for several instruction levels; the best one the CPU runs is chosen once.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/llm/quantize.hpp"
#include "platform/llm/tensor_types.hpp"

namespace kavrin::llm {

// `w` is one row of `n` values in the stored type; `x` the activations of the
// kind that `activation_kind` gives for that type.
using DotFn = float (*)(const void* w, const void* x, size_t n);

// Four dots of one weight row with four activation rows `x_stride` bytes apart:
// the weight block is decoded once for all four.
using Dot4Fn = void (*)(const void* w, const void* x, size_t x_stride, size_t n, float* out);
// y[i] += a * x[i]
using AxpyFn = void (*)(float a, const float* x, float* y, size_t n);
// out[j] = q · (the `dim` floats at k + j * stride), for j < count: attention scores.
using DotsFn = void (*)(const float* q, const float* k, size_t stride, size_t count, size_t dim, float* out);
// out[d] += sum over j < count of p[j] * v[j * stride + d], for d < dim: attention outputs.
using WeightedSumFn = void (*)(const float* p, const float* v, size_t stride, size_t count, size_t dim, float* out);
// x[i] = exp(x[i] - shift) for i < n; answers their sum: the softmax numerators.
using ExpSumFn = float (*)(float* x, float shift, size_t n);
// g[i] = silu(g[i]) * u[i]: the gated feed-forward activation.
using SwigluFn = void (*)(float* g, const float* u, size_t n);
// out[i] = x[i] as a float, for i < n: cached keys and values are stored in half precision.
using WidenFn = void (*)(const f16_bits* x, float* out, size_t n);
// Prepares one row of activations of `kind`, to the same bytes in every set.
using QuantizeFn = void (*)(ActivationKind kind, const float* x, void* dst, size_t n);

constexpr size_t kTypeSlots = 31;

// Decoding rows: the activations of one position laid out two blocks at a
// time, with what the weight rows need of each block, for a few rows per pass.
struct RowKernels {
  size_t (*bytes)(size_t n) = nullptr;
  // Lays one prepared activation row into `packed`.
  void (*pack)(const void* act, size_t n, void* packed) = nullptr;
  // out[r] = weight row r (of `rows` from `w`, `row_stride` bytes apart) · the position.
  void (*dot)(const void* w, size_t row_stride, size_t rows, const void* packed, size_t n, float* out) = nullptr;
  // Where set, `dot` reads rows laid out by `repack` (in place, same size) and
  // `unpack` gives back the stored bytes of such a row for every other reader.
  void (*repack)(uint8_t* row, size_t n) = nullptr;
  void (*unpack)(const uint8_t* row, size_t n, uint8_t* out) = nullptr;
};

// Prefill: a few weight rows converted once into a form of the set's own, then
// applied to panels of several positions (activations laid out block by block).
struct TileKernels {
  // Converts one stored row of `n` values; null where the type has no tile form.
  void (*convert[kTypeSlots])(const void* row, size_t n, void* out) = {};
  // Types whose converted halves of 16 carry scales of their own.
  bool halves[kTypeSlots] = {};
  size_t positions = 4;                       // of a panel
  size_t (*row_bytes)(size_t n) = nullptr;    // of a converted row
  size_t (*panel_bytes)(size_t n) = nullptr;  // of one panel
  // Panels one conversion of rows serves at the least, where more than fit the
  // core's L2 are worth it; 0: those that fit.
  size_t min_run = 0;
  // Lays `positions` prepared activation rows, `stride` bytes apart, into `panel`.
  void (*pack)(const void* act, size_t stride, size_t n, void* panel) = nullptr;
  // out[j * out_stride + r] = converted row r (of `rows`, one after the other at `tile`) · position j.
  void (*dot)(const void* tile, size_t rows, const void* panel, size_t n, float* out, size_t out_stride) = nullptr;
  // The same for rows of a type with `halves`; null where `dot` serves them too.
  void (*dot_halves)(const void* tile, size_t rows, const void* panel, size_t n, float* out, size_t out_stride) = nullptr;
  // A dot of the type's own where set, for a converted form only that type has.
  void (*type_dot[kTypeSlots])(const void* tile, size_t rows, const void* panel, size_t n, float* out,
                               size_t out_stride) = {};
  // The bytes of a converted row in a form of the type's own, where set.
  size_t (*type_row_bytes[kTypeSlots])(size_t n) = {};

  size_t row_bytes_for(TensorType type, size_t n) const {
    const auto t = static_cast<uint32_t>(type);
    return type_row_bytes[t] ? type_row_bytes[t](n) : row_bytes(n);
  }

  auto dot_for(TensorType type) const {
    const auto t = static_cast<uint32_t>(type);
    return type_dot[t] ? type_dot[t] : halves[t] && dot_halves ? dot_halves : dot;
  }
};

struct KernelSet {
  const char* name = "";
  DotFn dot[kTypeSlots] = {};
  Dot4Fn dot4[kTypeSlots] = {};  // null where the plain dot serves
  RowKernels rows[kTypeSlots] = {};     // preferred over dot for one position where present
  // Integer tiles take activations in blocks of 32, float tiles plain floats.
  TileKernels int_tile, float_tile;
  // Tiles of the CPU's matrix unit, tried before the others; plain floats too.
  TileKernels matrix_tile;
  // Tiles of bf16 pairs for the BF16 dot product, tried next; plain floats too.
  TileKernels pair_tile;
  AxpyFn axpy = nullptr;
  DotsFn dots = nullptr;
  WeightedSumFn weighted_sum = nullptr;
  ExpSumFn exp_sum = nullptr;
  SwigluFn swiglu = nullptr;
  WidenFn widen = nullptr;
  QuantizeFn quantize = nullptr;
};

// Runs a decoding kernel over `rows` rows a row of each quarter at a time, as
// group(rows per call, first row, bytes to the next, first output, outputs to
// the next): memory serves four streams faster than two, and each prepared
// activation loaded serves four rows.
template <class Group>
inline void by_quarters(const void* w, size_t row_stride, size_t rows, float* out, Group group) {
  auto* at = static_cast<const uint8_t*>(w);
  const size_t quarter = rows / 4;
  for (size_t r = 0; r < quarter; ++r)
    group(std::integral_constant<int, 4>{}, at + r * row_stride, quarter * row_stride, out + r, quarter);
  for (size_t r = 4 * quarter; r < rows; ++r)
    group(std::integral_constant<int, 1>{}, at + r * row_stride, size_t{0}, out + r, size_t{0});
}

const KernelSet& scalar_kernels();
// Null when the CPU lacks the instructions.
const KernelSet* avx2_kernels();
const KernelSet* avx512_kernels();
// The avx512 set with tiles for the BF16 dot product; null where the CPU lacks it.
const KernelSet* avx512_bf16_kernels();
// The avx512-bf16 set with AMX tiles; null also when the system refuses the tile state.
const KernelSet* amx_kernels();
// The fastest set this CPU runs; KAVRIN_LLM_KERNELS=scalar|avx2|avx512|avx512-bf16 forces a lower one.
const KernelSet& best_kernels();

}  // namespace kavrin::llm
