// Kernels for CPUs with AVX-512 (BW, VL) and the VNNI byte dot product.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/llm/cpu_features.hpp"
#include "platform/llm/kernel_target.hpp"
#include "platform/llm/kernels.hpp"

KAVRIN_KERNEL_TARGET_BEGIN("avx2,fma,f16c,bmi2,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")

namespace kavrin::llm {

#define KAVRIN_LLM_VNNI 1
#include "platform/llm/kernels_generic.inc"
#include "platform/llm/kernels_x86.inc"
#include "platform/llm/kernels_tile.inc"
#include "platform/llm/kernels_panel.inc"
#undef KAVRIN_LLM_VNNI

KernelSet build_avx512_set() {
  KernelSet set = x86_set("avx512");
  add_rows(set);
  add_tile_converters(set);
  add_wide_tiles(set);
  add_wide_float_tiles(set);
  return set;
}

}  // namespace kavrin::llm

KAVRIN_KERNEL_TARGET_END

// Detection runs outside the target region: it must not use the new instructions.
namespace kavrin::llm {

const KernelSet* avx512_kernels() {
  const CpuFeatures& cpu = cpu_features();
  static const bool supported = cpu.avx512f && cpu.avx512bw && cpu.avx512vl && cpu.avx512dq && cpu.avx512vnni &&
                                cpu.fma && cpu.f16c && cpu.bmi2;
  if (!supported) return nullptr;
  static const KernelSet set = build_avx512_set();
  return &set;
}

}  // namespace kavrin::llm

