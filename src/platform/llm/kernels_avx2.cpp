// Kernels for CPUs with AVX2, FMA and F16C.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/llm/cpu_features.hpp"
#include "platform/llm/kernel_target.hpp"
#include "platform/llm/kernels.hpp"

KAVRIN_KERNEL_TARGET_BEGIN("avx2,fma,f16c")

namespace kavrin::llm {

#define KAVRIN_LLM_VNNI 0
#include "platform/llm/kernels_generic.inc"
#include "platform/llm/kernels_x86.inc"
#include "platform/llm/kernels_tile.inc"
#include "platform/llm/kernels_pairs_avx2.inc"
#undef KAVRIN_LLM_VNNI

KernelSet build_avx2_set() {
  KernelSet set = x86_set("avx2");
  set.dot[static_cast<int>(TensorType::Q4_0)] = dot_biased_x86<BlockQ4_0, nibbles_q4_0, 8>;
  add_pair_rows(set);
  add_tile_converters(set);
  add_compact_tiles(set);
  set.float_tile.dot = float_tile_dot;
  return set;
}

}  // namespace kavrin::llm

KAVRIN_KERNEL_TARGET_END

// Detection runs outside the target region: it must not use the new instructions.
namespace kavrin::llm {

const KernelSet* avx2_kernels() {
  const CpuFeatures& cpu = cpu_features();
  static const bool supported = cpu.avx2 && cpu.fma && cpu.f16c;
  if (!supported) return nullptr;
  static const KernelSet set = build_avx2_set();
  return &set;
}

}  // namespace kavrin::llm

