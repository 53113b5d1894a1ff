#pragma once
// What this CPU and the system let the kernels use, read once from CPUID and
// the enabled register state (XCR0): an instruction set counts only when the
// system also saves its registers.

namespace kavrin::llm {

struct CpuFeatures {
  bool avx2 = false, fma = false, f16c = false, bmi2 = false;
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512dq = false;
  bool avx512vnni = false, avx512bf16 = false;
  bool amx_tile = false, amx_bf16 = false;
};

const CpuFeatures& cpu_features();

}  // namespace kavrin::llm
