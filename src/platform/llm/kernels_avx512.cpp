// Kernels for CPUs with AVX-512 (BW, VL) and the VNNI byte dot product.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/llm/kernels.hpp"

#pragma GCC push_options
// The portable kernels rely on the vectoriser, which -O2 runs only for trivial loops.
#pragma GCC optimize("O3")
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")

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

#pragma GCC pop_options

// Detection runs outside the target region: it must not use the new instructions.
namespace kavrin::llm {

const KernelSet* avx512_kernels() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("fma") &&
                                __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi2");
  if (!supported) return nullptr;
  static const KernelSet set = build_avx512_set();
  return &set;
}

}  // namespace kavrin::llm

