// Prefill tiles for CPUs with the AVX-512 BF16 dot product (kernels_bf16_pairs.inc)
// and, where present, the AMX matrix unit, for F16 and BF16 weights. The unit
// multiplies pairs of bf16 values into f32 sums. To keep F16's precision each
// value is split into two bf16 parts, hi = bf16(v) and lo = bf16(v - hi): an
// F16 weight is hi + lo exactly, a float activation to 2^-16 of itself, and a
// product is hi·hi + hi·lo + lo·hi (lo·lo is at most 2^-16 of it). A BF16
// weight is exact in one part: w·hi + w·lo.
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/llm/cpu_features.hpp"
#include "platform/llm/kernel_target.hpp"
#include "platform/llm/kernels.hpp"

KAVRIN_KERNEL_TARGET_BEGIN("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,amx-tile,amx-bf16")
// GCC 12 reads the placeholder operand of its own _mm512_undefined_* as uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace kavrin::llm {
namespace {

// A tile row holds 32 bf16 values: a step of the sum covers 32 values of a row.
constexpr size_t kStep = 32;
constexpr size_t kPanelPositions = 32;  // two tiles of 16 positions
constexpr size_t kTileBytes = 1024;     // 16 rows of 64 bytes

size_t steps(size_t n) { return (n + kStep - 1) / kStep; }

// The unit multiplies the values of a row pairwise, two in each 32-bit word;
// any pairing serves as long as weights and activations share it. Word p of a
// step holds its values p and p + 16: the halves of two 16-float registers.
//
// A converted row: for each step its 16 words of hi parts, then its 16 words
// of lo parts (zero past the row's end).
size_t amx_row_bytes(size_t n) { return steps(n) * 2 * 64; }

// A panel: for each step the tiles of hi parts of positions 0-15 and 16-31,
// then those of the lo parts. Tile row p holds word p of each of its 16
// positions side by side, the layout the unit reads for its second operand.
size_t amx_panel_bytes(size_t n) { return steps(n) * 4 * kTileBytes; }

inline __mmask32 step_mask(size_t n, size_t at) {
  const size_t left = n - at;
  return left >= 32 ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
}

inline __m512i upper(__m512 v) { return _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(~0xFFFF)); }

// Words of bf16 values whose floats have nothing in their lower 16 bits:
// `first` and `second` hold values 0-15 and 16-31.
inline __m512i words(__m512i first, __m512i second) { return _mm512_or_si512(second, _mm512_srli_epi32(first, 16)); }

// An F16 value has 11 significant bits: hi takes the upper 8 by truncation and
// lo = v - hi, the 3 left, is exact in bf16 too. (An infinite weight gives a
// NaN lo: its products are not finite either way.)
void amx_from_f16(const void* row, size_t n, void* out) {
  auto* h = static_cast<const uint16_t*>(row);
  auto* o = static_cast<uint8_t*>(out);
  for (size_t s = 0; s < steps(n); ++s, o += 128) {
    // Masked: the last step reads only the row's own values.
    const __m512i raw = _mm512_maskz_loadu_epi16(step_mask(n, s * kStep), h + s * kStep);
    const __m512 a = _mm512_cvtph_ps(_mm512_castsi512_si256(raw)), b = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(raw, 1));
    const __m512i a_hi = upper(a), b_hi = upper(b);
    const __m512 a_lo = _mm512_sub_ps(a, _mm512_castsi512_ps(a_hi)), b_lo = _mm512_sub_ps(b, _mm512_castsi512_ps(b_hi));
    _mm512_storeu_si512(o, words(_mm512_castps_si512(a), b_hi));
    _mm512_storeu_si512(o + 64, words(_mm512_castps_si512(a_lo), _mm512_castps_si512(b_lo)));
  }
}

void amx_from_bf16(const void* row, size_t n, void* out) {
  auto* h = static_cast<const uint16_t*>(row);
  auto* o = static_cast<uint8_t*>(out);
  const __m512i pairs = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7, 22, 6, 21, 5, 20,
                                         4, 19, 3, 18, 2, 17, 1, 16, 0);
  for (size_t s = 0; s < steps(n); ++s, o += 128) {
    const __m512i raw = _mm512_maskz_loadu_epi16(step_mask(n, s * kStep), h + s * kStep);
    _mm512_storeu_si512(o, _mm512_permutexvar_epi16(pairs, raw));
    _mm512_storeu_si512(o + 64, _mm512_setzero_si512());
  }
}

// Floats rounded to bf16 (to nearest), as floats.
inline __m512 bf16_rounded(__m512 v) {
  const __m256i bits = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

struct Parts {
  __m512i hi, lo;  // as floats with nothing in their lower 16 bits
};

// hi = bf16(v), lo = bf16(v - hi): together v to 2^-16 of itself.
inline Parts split(__m512 v) {
  const __m512 hi = bf16_rounded(v);
  // An infinite or NaN hi carries the whole value: v - hi would add a NaN.
  const __mmask16 finite = static_cast<__mmask16>(~_mm512_fpclass_ps_mask(hi, 0x99));
  return {_mm512_castps_si512(hi), _mm512_castps_si512(bf16_rounded(_mm512_maskz_sub_ps(finite, v, hi)))};
}

void amx_pack(const void* act, size_t stride, size_t n, void* panel) {
  auto* out = static_cast<uint8_t*>(panel);
  // Word p of a position goes to row p of its tile column.
  const __m512i rows = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                          _mm512_set1_epi32(16));
  for (size_t j = 0; j < kPanelPositions; ++j) {
    auto* x = reinterpret_cast<const float*>(static_cast<const uint8_t*>(act) + j * stride);
    const size_t column = (j / 16) * kTileBytes + (j % 16) * 4;
    for (size_t s = 0; s < steps(n); ++s) {
      const __mmask32 mask = step_mask(n, s * kStep);
      const Parts a = split(_mm512_maskz_loadu_ps(static_cast<__mmask16>(mask), x + s * kStep));
      const Parts b = split(_mm512_maskz_loadu_ps(static_cast<__mmask16>(mask >> 16), x + s * kStep + 16));
      uint8_t* at = out + s * 4 * kTileBytes + column;
      _mm512_i32scatter_epi32(at, rows, words(a.hi, b.hi), 4);
      _mm512_i32scatter_epi32(at + 2 * kTileBytes, rows, words(a.lo, b.lo), 4);
    }
  }
}

struct alignas(64) TileConfig {
  uint8_t palette = 1, start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t bytes_per_row[16] = {};
  uint8_t rows[16] = {};
  uint8_t reserved_rows[16] = {};
};

// Tiles 0-3: the sums of (rows 0-15, 16-31) x (positions 0-15, 16-31) of a
// block of 32 rows; 4-5: the weights of those two row halves; 6-7: the two
// position halves of the panel. `first` and `second`: rows in each half.
void configure(size_t first, size_t second) {
  TileConfig c;
  const uint8_t in_first = static_cast<uint8_t>(first), in_second = static_cast<uint8_t>(second);
  for (int t : {0, 1, 4}) c.rows[t] = in_first, c.bytes_per_row[t] = 64;
  if (second)
    for (int t : {2, 3, 5}) c.rows[t] = in_second, c.bytes_per_row[t] = 64;
  for (int t : {6, 7}) c.rows[t] = 16, c.bytes_per_row[t] = 64;
  // GCC 12's _tile_loadconfig does not tell the compiler that it reads `c`, which then drops the stores.
  asm volatile("ldtilecfg %0" : : "m"(c));
}

// The sums gain the products of the row tiles 4-5 with the position tiles 6-7.
template <bool kTwo>
inline void add_products() {
  _tile_dpbf16ps(0, 4, 6);
  _tile_dpbf16ps(1, 4, 7);
  if constexpr (kTwo) {
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
  }
}

template <bool kTwo>
inline void load_rows(const uint8_t* first, const uint8_t* second, size_t row_bytes) {
  _tile_loadd(4, first, row_bytes);
  if constexpr (kTwo) _tile_loadd(5, second, row_bytes);
}

inline void load_positions(const uint8_t* tiles) {
  _tile_loadd(6, tiles, 64);
  _tile_loadd(7, tiles + kTileBytes, 64);
}

// kLow: the weights have lo parts. kTwo: the block has a second half of rows.
template <bool kLow, bool kTwo>
void block_sums(const uint8_t* w, size_t row_bytes, const uint8_t* panel, size_t count) {
  _tile_zero(0);
  _tile_zero(1);
  if constexpr (kTwo) {
    _tile_zero(2);
    _tile_zero(3);
  }
  const uint8_t* second = w + 16 * row_bytes;
  for (size_t s = 0; s < count; ++s) {
    const uint8_t* p = panel + s * 4 * kTileBytes;
    const size_t at = s * 128;
    // hi x lo, hi x hi, then lo x hi: each product loads one operand only. Up
    // to four independent sums per product keep the unit busy across its latency.
    load_rows<kTwo>(w + at, second + at, row_bytes);
    load_positions(p + 2 * kTileBytes);
    add_products<kTwo>();
    load_positions(p);
    add_products<kTwo>();
    if constexpr (kLow) {
      load_rows<kTwo>(w + at + 64, second + at + 64, row_bytes);
      add_products<kTwo>();
    }
  }
}

// Tile (row half, position half) stored as 16 x 16 floats, written out transposed.
inline void write_sums(const float (&sums)[16][16], size_t rows, size_t first_position, float* out, size_t out_stride) {
  for (size_t j = 0; j < 16; ++j)
    for (size_t r = 0; r < rows; ++r) out[(first_position + j) * out_stride + r] = sums[r][j];
}

template <bool kLow>
void amx_dot(const void* tile, size_t rows, const void* panel, size_t n, float* out, size_t out_stride) {
  auto* w = static_cast<const uint8_t*>(tile);
  auto* p = static_cast<const uint8_t*>(panel);
  const size_t row_bytes = amx_row_bytes(n), count = steps(n);
  alignas(64) float sums[16][16];
  size_t configured_first = 0, configured_second = 0;
  for (size_t r0 = 0; r0 < rows; r0 += 32) {
    const size_t first = std::min<size_t>(16, rows - r0), second = rows - r0 > 16 ? std::min<size_t>(16, rows - r0 - 16) : 0;
    if (first != configured_first || second != configured_second) {
      configure(first, second);
      configured_first = first, configured_second = second;
    }
    const uint8_t* block = w + r0 * row_bytes;
    if (second)
      block_sums<kLow, true>(block, row_bytes, p, count);
    else
      block_sums<kLow, false>(block, row_bytes, p, count);
    _tile_stored(0, sums, 64);
    write_sums(sums, first, 0, out + r0, out_stride);
    _tile_stored(1, sums, 64);
    write_sums(sums, first, 16, out + r0, out_stride);
    if (second) {
      _tile_stored(2, sums, 64);
      write_sums(sums, second, 0, out + r0 + 16, out_stride);
      _tile_stored(3, sums, 64);
      write_sums(sums, second, 16, out + r0 + 16, out_stride);
    }
  }
  // The thread gives the tile state back: nothing more to save on a switch.
  _tile_release();
}

void add_matrix_tiles(KernelSet& set) {
  TileKernels& t = set.matrix_tile;
  t.positions = kPanelPositions;
  t.row_bytes = amx_row_bytes;
  t.panel_bytes = amx_panel_bytes;
  // Converting a row costs about as much as one panel's products with it:
  // longer runs of panels pay for it even where they spill from L2.
  t.min_run = 8;
  t.pack = amx_pack;
  t.dot = amx_dot<true>;
  t.convert[static_cast<int>(TensorType::F16)] = amx_from_f16;
  t.convert[static_cast<int>(TensorType::BF16)] = amx_from_bf16;
  t.type_dot[static_cast<int>(TensorType::BF16)] = amx_dot<false>;
}

}  // namespace

#include "platform/llm/kernels_bf16_pairs.inc"

KernelSet build_avx512_bf16_set(const KernelSet& base) {
  KernelSet set = base;
  set.name = "avx512-bf16";
  add_pair_tiles(set);
  return set;
}

KernelSet build_amx_set(const KernelSet& base) {
  KernelSet set = base;
  set.name = "avx512-amx";
  add_matrix_tiles(set);
  return set;
}

}  // namespace kavrin::llm

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
KAVRIN_KERNEL_TARGET_END

// Detection runs outside the target region: it must not use the new instructions.
namespace kavrin::llm {

const KernelSet* avx512_bf16_kernels() {
  static const KernelSet* set = []() -> const KernelSet* {
    const KernelSet* base = avx512_kernels();
    if (!base || !cpu_features().avx512bf16) return nullptr;
    static const KernelSet bf16 = build_avx512_bf16_set(*base);
    return &bf16;
  }();
  return set;
}

const KernelSet* amx_kernels() {
  static const KernelSet* set = []() -> const KernelSet* {
    const KernelSet* base = avx512_bf16_kernels();
    const CpuFeatures& cpu = cpu_features();
    if (!base || !cpu.amx_tile || !cpu.amx_bf16) return nullptr;
    // Linux hands the large tile state only to processes that ask for it.
    constexpr long kRequestPermission = 0x1023, kTileData = 18;
    if (syscall(SYS_arch_prctl, kRequestPermission, kTileData) != 0) return nullptr;
    static const KernelSet amx = build_amx_set(*base);
    return &amx;
  }();
  return set;
}

}  // namespace kavrin::llm
