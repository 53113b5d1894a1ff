/*
 * Builds the baseline kernel set and, on the first request, picks the set that every later request
 * gets back.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/llm/kernels.hpp"

namespace kavrin::llm {

#include "platform/llm/kernels_generic.inc"

const KernelSet& scalar_kernels() {
  static const KernelSet set = generic_set("scalar");
  return set;
}

const KernelSet& best_kernels() {
  static const KernelSet* chosen = [] {
    const char* forced = std::getenv("KAVRIN_LLM_KERNELS");
    std::string_view want = forced ? forced : "";
    if (want == "scalar") return &scalar_kernels();
    // A forced name skips the sets above it, then falls through to what the CPU has: avx512 on a
    // CPU without it gives avx2, or else scalar. An unknown name acts as if none were set.
    if (want != "avx2") {
      if (want != "avx512") {
        if (want != "avx512-bf16")
          if (const KernelSet* k = amx_kernels()) return k;
        if (const KernelSet* k = avx512_bf16_kernels()) return k;
      }
      if (const KernelSet* k = avx512_kernels()) return k;
    }
    if (const KernelSet* k = avx2_kernels()) return k;
    return &scalar_kernels();
  }();
  return *chosen;
}

}  // namespace kavrin::llm
