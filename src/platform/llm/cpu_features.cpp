/*
 * Asks the processor through CPUID which vector and matrix instruction sets exist, and reports one
 * only if the system also saves the registers it needs. Detection runs on the first call of
 * cpu_features, and later calls return the same stored result.
 */
#include "platform/llm/cpu_features.hpp"

#include <cpuid.h>

#include <cstdint>

namespace kavrin::llm {
namespace {

bool bit(unsigned value, int n) { return (value >> n) & 1u; }

// XCR0; only valid when the system has enabled XSAVE (CPUID.1:ECX.OSXSAVE).
uint64_t enabled_state() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !bit(c, 27) || !bit(c, 28)) return f;  // OSXSAVE, AVX
  const uint64_t state = enabled_state();
  const bool ymm = (state & 0x6) == 0x6;       // SSE and AVX halves
  const bool zmm = ymm && (state & 0xe0) == 0xe0;  // opmask and both ZMM halves
  const bool tiles = (state & 0x60000) == 0x60000;  // tile config and tile data
  if (!ymm) return f;
  // Read these now, because the leaf 7 query below overwrites c. They are reported only once leaf
  // 7 is known to exist.
  const bool fma = bit(c, 12), f16c = bit(c, 29);
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.fma = fma;
  f.f16c = f16c;
  f.avx2 = bit(b, 5);
  f.bmi2 = bit(b, 8);
  if (zmm) {
    f.avx512f = bit(b, 16);
    f.avx512dq = bit(b, 17);
    f.avx512bw = bit(b, 30);
    f.avx512vl = bit(b, 31);
    f.avx512vnni = bit(c, 11);
  }
  if (tiles) {
    f.amx_bf16 = bit(d, 22);
    f.amx_tile = bit(d, 24);
  }
  // Leaf 7 returns its highest sub-leaf in a, which the next query overwrites.
  const unsigned sub_leaves = a;
  if (zmm && sub_leaves >= 1) {
    __cpuid_count(7, 1, a, b, c, d);
    f.avx512bf16 = bit(a, 5);
  }
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace kavrin::llm
