/*
 * Converts rows of floats to the stored tensor types and back, and prepares activation rows for
 * the integer dot products. Both row functions switch on the type and hand whole blocks to a
 * helper for that format; the two directions have to agree on every nibble and bit position, so a
 * layout change must be made in both. Block encoders derive a scale, store it, then round each
 * value to a small code. Activations follow a separate path: they keep a full float scale and
 * carry sums of their bytes, and a NaN in the input survives in the scale.
 */
#include "platform/llm/quantize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavrin::llm {
namespace {

// Under the default rounding mode ties go to the even integer: 2.5 gives 2 and 3.5 gives 4.
int nearest(float v) { return static_cast<int>(std::nearbyint(v)); }

// The value of largest magnitude, sign kept.
float signed_max(const float* x, size_t n) {
  // Starting from zero makes an all-zero block return 0, which callers turn into a zero scale. Of
  // two values with equal magnitude the first wins, and NaN is passed over because it compares
  // false.
  float best = 0.0f, amax = 0.0f;
  for (size_t i = 0; i < n; ++i)
    if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]), best = x[i];
  return best;
}

// The largest magnitude of a block of activations, or NaN when the block holds
// one: compared as integers, the magnitudes' bits order NaN above infinity
// above every number. A damaged weight thus keeps its NaN through the integer
// products (whose scale it becomes) up to the scores, where it is caught;
// a float maximum would drop it and leave a block of zeros that looks sound.
float block_magnitude(const float* x, size_t n) {
  uint32_t most = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, x + i, 4);
    most = std::max(most, bits & 0x7FFFFFFFu);
  }
  float m;
  std::memcpy(&m, &most, 4);
  return m;
}

// A scaled activation as its stored byte: the low byte of the nearest (even)
// integer; 0 for NaN and for what no 32-bit integer holds, as the vector
// conversion leaves them (a block whose scale is not finite gets only zeros).
int8_t activation_byte(float v) {
  // The test is a negated less-than because comparisons with NaN are false, so NaN leaves here
  // together with the values that are too large for the cast.
  if (!(std::fabs(v) < 2147483648.0f)) return 0;
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(nearest(v))));
}

// Needs at least one value, since the range starts from x[0].
void minmax(const float* x, size_t n, float& lo, float& hi) {
  lo = x[0], hi = x[0];
  for (size_t i = 1; i < n; ++i) lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
}

void quantize_q8_0(const float* x, BlockQ8_0* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b, x += kQK) {
    float amax = 0;
    for (uint32_t j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
    // The largest magnitude maps to 127 or -127. With amax 2.54, d is 0.02 and -1.0 is stored as
    // -50. An all-zero block has d = 0; id is then 0 too, which avoids a division by zero and
    // gives zero codes.
    float d = amax / 127.0f, id = d ? 1.0f / d : 0.0f;
    y[b].d = f32_to_f16(d);
    for (uint32_t j = 0; j < kQK; ++j) y[b].qs[j] = static_cast<int8_t>(nearest(x[j] * id));
  }
}

void quantize_q4_0(const float* x, BlockQ4_0* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b, x += kQK) {
    // Dividing by -8 gives the value of largest magnitude code 0, the end of the range that
    // reaches a full 8 steps. If it is 4.0, d is -0.5 and 4.0 * -2 + 8 = 0, read back as -0.5 * (0
    // - 8) = 4.0. An opposite -4.0 would need code 16, so it is clamped to 15 and reads back as
    // -3.5.
    float d = signed_max(x, kQK) / -8.0f, id = d ? 1.0f / d : 0.0f;
    y[b].d = f32_to_f16(d);
    for (uint32_t j = 0; j < kQK / 2; ++j) {
      int lo = std::clamp(nearest(x[j] * id + 8.0f), 0, 15);
      int hi = std::clamp(nearest(x[j + 16] * id + 8.0f), 0, 15);
      y[b].qs[j] = static_cast<uint8_t>(lo | (hi << 4));
    }
  }
}

void quantize_q4_1(const float* x, BlockQ4_1* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b, x += kQK) {
    float lo, hi;
    minmax(x, kQK, lo, hi);
    // The codes span the block's own range. For -1.0 to 2.0, d is 0.2 and 0.4 becomes code 7, read
    // back as 7 * 0.2 - 1.0. A constant block has d = 0 and all codes 0, so it reads back as its
    // minimum.
    float d = (hi - lo) / 15.0f, id = d ? 1.0f / d : 0.0f;
    y[b].d = f32_to_f16(d);
    y[b].m = f32_to_f16(lo);
    for (uint32_t j = 0; j < kQK / 2; ++j) {
      // Byte j pairs value j in the low nibble with value j + 16 in the high one; dequantize_row
      // undoes the same pairing.
      int a = std::clamp(nearest((x[j] - lo) * id), 0, 15);
      int c = std::clamp(nearest((x[j + 16] - lo) * id), 0, 15);
      y[b].qs[j] = static_cast<uint8_t>(a | (c << 4));
    }
  }
}

// Encodes both five-bit formats: with a minimum, codes count up from it in 31 steps; without one,
// they are centred on 16 and the scale takes its sign from the value of largest magnitude, as in
// quantize_q4_0.
template <class Block, bool kWithMin>
void quantize_q5(const float* x, Block* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b, x += kQK) {
    float lo = 0, d;
    if constexpr (kWithMin) {
      float hi;
      minmax(x, kQK, lo, hi);
      d = (hi - lo) / 31.0f;
      y[b].m = f32_to_f16(lo);
    } else {
      d = signed_max(x, kQK) / -16.0f;
    }
    float id = d ? 1.0f / d : 0.0f;
    y[b].d = f32_to_f16(d);
    uint32_t qh = 0;
    for (uint32_t j = 0; j < kQK / 2; ++j) {
      int a, c;
      if constexpr (kWithMin) {
        a = std::clamp(nearest((x[j] - lo) * id), 0, 31);
        c = std::clamp(nearest((x[j + 16] - lo) * id), 0, 31);
      } else {
        a = std::clamp(nearest(x[j] * id + 16.0f), 0, 31);
        c = std::clamp(nearest(x[j + 16] * id + 16.0f), 0, 31);
      }
      y[b].qs[j] = static_cast<uint8_t>((a & 0xF) | ((c & 0xF) << 4));
      // The fifth bit of value i goes to bit i of qh. Code 19 (binary 10011) for value 3 leaves 3
      // in the low nibble of qs[3] and sets bit 3; the same code for value 19 uses the high nibble
      // and bit 19.
      qh |= static_cast<uint32_t>((a >> 4) & 1) << j;
      qh |= static_cast<uint32_t>((c >> 4) & 1) << (j + 16);
    }
    std::memcpy(y[b].qh, &qh, 4);
  }
}

// Scales and minimums of the eight sub-blocks of a Q4_K / Q5_K super-block.
void pack_k_scales(const float* x, int levels, uint8_t* scales, f16_bits& d_out, f16_bits& dmin_out, uint8_t* sc,
                   uint8_t* mn, float& d, float& dmin) {
  float sub_scale[8], sub_min[8];
  for (int j = 0; j < 8; ++j) {
    float lo, hi;
    minmax(x + 32 * j, 32, lo, hi);
    // The minimum is stored as an unsigned magnitude to subtract, so it cannot be above zero. A
    // sub-block running from 2 to 5 is therefore coded over 0 to 5.
    lo = std::min(lo, 0.0f);
    sub_min[j] = -lo;
    sub_scale[j] = (hi - lo) / static_cast<float>(levels);
  }
  float max_scale = *std::max_element(sub_scale, sub_scale + 8);
  float max_min = *std::max_element(sub_min, sub_min + 8);
  d = max_scale / 63.0f;
  dmin = max_min / 63.0f;
  d_out = f32_to_f16(d), dmin_out = f32_to_f16(dmin);
  // The scales are read back from their half-precision form so that the codes below are chosen
  // against the values a reader will get. A tiny scale can become zero here, hence the zero checks
  // that follow.
  d = f16_to_f32(d_out), dmin = f16_to_f32(dmin_out);
  for (int j = 0; j < 8; ++j) {
    sc[j] = static_cast<uint8_t>(std::clamp(d ? nearest(sub_scale[j] / d) : 0, 0, 63));
    mn[j] = static_cast<uint8_t>(std::clamp(dmin ? nearest(sub_min[j] / dmin) : 0, 0, 63));
  }
  // Six-bit fields are packed into 12 bytes: bytes 0-3 hold scales 0-3 and bytes 4-7 minimums 0-3,
  // while bytes 8-11 hold the low nibbles of fields 4-7, whose upper two bits fill the top of
  // bytes 0-7. Scale 5 with value 45 puts 13 in the low nibble of byte 9 and 2 in the top bits of
  // byte 1. Clearing comes first because fields are OR-ed in.
  std::memset(scales, 0, kKScaleBytes);
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      scales[j] |= sc[j];
      scales[j + 4] |= mn[j];
    } else {
      scales[j + 4] = static_cast<uint8_t>((sc[j] & 0xF) | ((mn[j] & 0xF) << 4));
      scales[j - 4] |= static_cast<uint8_t>((sc[j] >> 4) << 6);
      scales[j] |= static_cast<uint8_t>((mn[j] >> 4) << 6);
    }
  }
}

// Encodes Q4_K, or Q5_K when kFive is set: pack_k_scales fixes the sub-block scales, all 256 codes
// are then computed into q, and only after that are they interleaved into the output bytes.
template <bool kFive>
void quantize_k(const float* x, uint8_t* out, size_t blocks) {
  const int levels = kFive ? 31 : 15;
  for (size_t b = 0; b < blocks; ++b, x += kQKK) {
    uint8_t sc[8], mn[8], q[kQKK];
    float d, dmin;
    uint8_t* qs;
    uint8_t* qh = nullptr;
    if constexpr (kFive) {
      auto* y = reinterpret_cast<BlockQ5_K*>(out) + b;
      pack_k_scales(x, levels, y->scales, y->d, y->dmin, sc, mn, d, dmin);
      qs = y->qs, qh = y->qh;
    } else {
      auto* y = reinterpret_cast<BlockQ4_K*>(out) + b;
      pack_k_scales(x, levels, y->scales, y->d, y->dmin, sc, mn, d, dmin);
      qs = y->qs;
    }
    for (int j = 0; j < 8; ++j) {
      // Step and offset are rebuilt from the rounded six-bit fields, so the codes absorb part of
      // that rounding. With step 0.4 and offset 1.2, the value 0.8 becomes code 5, read back as 5
      // * 0.4 - 1.2. A zero step gives code 0.
      float step = d * sc[j], offset = dmin * mn[j];
      for (int l = 0; l < 32; ++l)
        q[32 * j + l] = static_cast<uint8_t>(std::clamp(step ? nearest((x[32 * j + l] + offset) / step) : 0, 0, levels));
    }
    // The fifth bits of four sub-block pairs are OR-ed into the same bytes, so they must start at
    // zero.
    if (qh) std::memset(qh, 0, kQKK / 8);
    for (int j = 0; j < 4; ++j) {
      // Two neighbouring sub-blocks share 32 bytes, the even one in the low nibbles. Value 100
      // lies in sub-block 3 at l = 4, so it takes the high nibble of qs[36] and, for five bits,
      // bit 3 of qh[4].
      for (int l = 0; l < 32; ++l) {
        uint8_t lo = q[64 * j + l], hi = q[64 * j + 32 + l];
        qs[32 * j + l] = static_cast<uint8_t>((lo & 0xF) | ((hi & 0xF) << 4));
        if (qh) qh[l] |= static_cast<uint8_t>((((lo >> 4) & 1) << (2 * j)) | (((hi >> 4) & 1) << (2 * j + 1)));
      }
    }
  }
}

void quantize_q6_k(const float* x, BlockQ6_K* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b, x += kQKK) {
    float sub[16];
    float amax = 0;
    for (int j = 0; j < 16; ++j) {
      // The scale is signed, so the value of largest magnitude in each run of 16 aims at -32,
      // stored as code 0. If that value is 16.0, the scale is -0.5.
      sub[j] = signed_max(x + 16 * j, 16) / -32.0f;
      amax = std::max(amax, std::fabs(sub[j]));
    }
    float d = amax / 127.0f;
    y[b].d = f32_to_f16(d);
    d = f16_to_f32(y[b].d);
    uint8_t q[kQKK];
    for (int j = 0; j < 16; ++j) {
      // Sub-scales are stored as signed multiples of d: with d = 0.005, a sub-scale of -0.5
      // becomes -100. When d is zero, each multiple is zero.
      int s = std::clamp(d ? nearest(sub[j] / d) : 0, -128, 127);
      y[b].scales[j] = static_cast<int8_t>(s);
      float step = d * static_cast<float>(s);
      // Codes carry a bias of 32, so a zero step stores 32, which reads back as zero.
      for (int l = 0; l < 16; ++l)
        q[16 * j + l] = static_cast<uint8_t>(std::clamp(step ? nearest(x[16 * j + l] / step) + 32 : 32, 0, 63));
    }
    // Each half of 128 values takes 64 bytes of low nibbles and 32 bytes of upper bit pairs.
    // Values 64 apart share a ql byte, and four values 32 apart share a qh byte. Code 45 for q3
    // puts 13 in the high nibble of ql and 2 in bits 4-5 of qh.
    for (int n = 0; n < 2; ++n) {
      for (int l = 0; l < 32; ++l) {
        uint8_t q1 = q[128 * n + l], q2 = q[128 * n + 32 + l], q3 = q[128 * n + 64 + l], q4 = q[128 * n + 96 + l];
        y[b].ql[64 * n + l] = static_cast<uint8_t>((q1 & 0xF) | ((q3 & 0xF) << 4));
        y[b].ql[64 * n + l + 32] = static_cast<uint8_t>((q2 & 0xF) | ((q4 & 0xF) << 4));
        y[b].qh[32 * n + l] = static_cast<uint8_t>((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
      }
    }
  }
}

void dequantize_k4(const BlockQ4_K* x, float* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    float d = f16_to_f32(x[b].d), dmin = f16_to_f32(x[b].dmin);
    const uint8_t* q = x[b].qs;
    for (int j = 0; j < 4; ++j, q += 32) {
      uint8_t s1, m1, s2, m2;
      k_scale_min(2 * j, x[b].scales, s1, m1);
      k_scale_min(2 * j + 1, x[b].scales, s2, m2);
      // The low nibbles of all 32 bytes come out before the high ones, because y advances through
      // the values in their original order.
      for (int l = 0; l < 32; ++l) *y++ = d * s1 * (q[l] & 0xF) - dmin * m1;
      for (int l = 0; l < 32; ++l) *y++ = d * s2 * (q[l] >> 4) - dmin * m2;
    }
  }
}

void dequantize_k5(const BlockQ5_K* x, float* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    float d = f16_to_f32(x[b].d), dmin = f16_to_f32(x[b].dmin);
    const uint8_t* q = x[b].qs;
    for (int j = 0; j < 4; ++j, q += 32) {
      uint8_t s1, m1, s2, m2;
      k_scale_min(2 * j, x[b].scales, s1, m1);
      k_scale_min(2 * j + 1, x[b].scales, s2, m2);
      // The fifth bit adds 16 to the nibble; pair j finds its two bits at 2 * j and 2 * j + 1,
      // where quantize_k put them.
      for (int l = 0; l < 32; ++l) *y++ = d * s1 * ((q[l] & 0xF) + ((x[b].qh[l] >> (2 * j)) & 1) * 16) - dmin * m1;
      for (int l = 0; l < 32; ++l) *y++ = d * s2 * ((q[l] >> 4) + ((x[b].qh[l] >> (2 * j + 1)) & 1) * 16) - dmin * m2;
    }
  }
}

void dequantize_q6_k(const BlockQ6_K* x, float* y, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    float d = f16_to_f32(x[b].d);
    const uint8_t* ql = x[b].ql;
    const uint8_t* qh = x[b].qh;
    const int8_t* sc = x[b].scales;
    for (int n = 0; n < 2; ++n, ql += 64, qh += 32, sc += 8, y += 128) {
      for (int l = 0; l < 32; ++l) {
        // One scale covers 16 values, so each run of 32 uses two of them and the next run starts
        // two further on. For l = 20, q3 is value 84 of the half and takes scale 5, which is 84 /
        // 16.
        int is = l / 16;
        int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
        int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
        int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
        int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
        y[l] = d * sc[is] * q1;
        y[l + 32] = d * sc[is + 2] * q2;
        y[l + 64] = d * sc[is + 4] * q3;
        y[l + 96] = d * sc[is + 6] * q4;
      }
    }
  }
}

}  // namespace

// The division comes first, so n should be a whole number of blocks: 70 values in blocks of 32
// count as two blocks. The type has to be one that tensor_type_info knows, since its result is
// used directly.
size_t row_bytes(TensorType type, size_t n) {
  auto info = tensor_type_info(static_cast<uint32_t>(type));
  return n / info->block_elements * info->block_bytes;
}

// Writes n floats to y when n is a whole number of blocks; for block types, values after the last
// whole block are left unwritten.
void dequantize_row(TensorType type, const void* src, float* y, size_t n) {
  const size_t nb32 = n / kQK, nb256 = n / kQKK;
  switch (type) {
    case TensorType::F32: std::memcpy(y, src, n * sizeof(float)); return;
    case TensorType::F16: {
      auto* x = static_cast<const f16_bits*>(src);
      for (size_t i = 0; i < n; ++i) y[i] = f16_to_f32(x[i]);
      return;
    }
    case TensorType::BF16: {
      auto* x = static_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) y[i] = bf16_to_f32(x[i]);
      return;
    }
    case TensorType::Q8_0: {
      auto* x = static_cast<const BlockQ8_0*>(src);
      for (size_t b = 0; b < nb32; ++b)
        for (uint32_t j = 0; j < kQK; ++j) *y++ = f16_to_f32(x[b].d) * x[b].qs[j];
      return;
    }
    case TensorType::Q4_0: {
      auto* x = static_cast<const BlockQ4_0*>(src);
      for (size_t b = 0; b < nb32; ++b, y += kQK) {
        float d = f16_to_f32(x[b].d);
        for (uint32_t j = 0; j < 16; ++j) y[j] = d * ((x[b].qs[j] & 0xF) - 8), y[j + 16] = d * ((x[b].qs[j] >> 4) - 8);
      }
      return;
    }
    case TensorType::Q4_1: {
      auto* x = static_cast<const BlockQ4_1*>(src);
      for (size_t b = 0; b < nb32; ++b, y += kQK) {
        float d = f16_to_f32(x[b].d), m = f16_to_f32(x[b].m);
        for (uint32_t j = 0; j < 16; ++j) y[j] = d * (x[b].qs[j] & 0xF) + m, y[j + 16] = d * (x[b].qs[j] >> 4) + m;
      }
      return;
    }
    case TensorType::Q5_0:
    case TensorType::Q5_1: {
      const bool with_min = type == TensorType::Q5_1;
      // The blocks are read by byte offset so one loop serves both layouts: a two-byte scale, a
      // two-byte minimum in Q5_1 only, four bytes of fifth bits, then 16 bytes of nibbles.
      const size_t stride = with_min ? sizeof(BlockQ5_1) : sizeof(BlockQ5_0);
      for (size_t b = 0; b < nb32; ++b, y += kQK) {
        const uint8_t* blk = static_cast<const uint8_t*>(src) + b * stride;
        f16_bits dh, mh = 0;
        std::memcpy(&dh, blk, 2);
        if (with_min) std::memcpy(&mh, blk + 2, 2);
        const uint8_t* qhp = blk + (with_min ? 4 : 2);
        const uint8_t* qs = qhp + 4;
        uint32_t qh;
        std::memcpy(&qh, qhp, 4);
        float d = f16_to_f32(dh), m = with_min ? f16_to_f32(mh) : 0.0f;
        // Q5_1 codes count up from the minimum and need no bias; Q5_0 codes are centred on 16, so
        // code 0 means -16 steps.
        int bias = with_min ? 0 : 16;
        for (uint32_t j = 0; j < 16; ++j) {
          int lo = (qs[j] & 0xF) | static_cast<int>(((qh >> j) & 1) << 4);
          int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1) << 4);
          y[j] = d * (lo - bias) + m;
          y[j + 16] = d * (hi - bias) + m;
        }
      }
      return;
    }
    case TensorType::Q4_K: dequantize_k4(static_cast<const BlockQ4_K*>(src), y, nb256); return;
    case TensorType::Q5_K: dequantize_k5(static_cast<const BlockQ5_K*>(src), y, nb256); return;
    case TensorType::Q6_K: dequantize_q6_k(static_cast<const BlockQ6_K*>(src), y, nb256); return;
  }
}

// The counterpart of dequantize_row, lossy for all types but F32. The destination needs
// row_bytes(type, n) bytes, and values beyond the last whole block are not encoded.
void quantize_row(TensorType type, const float* x, void* dst, size_t n) {
  const size_t nb32 = n / kQK, nb256 = n / kQKK;
  switch (type) {
    case TensorType::F32: std::memcpy(dst, x, n * sizeof(float)); return;
    case TensorType::F16: {
      auto* y = static_cast<f16_bits*>(dst);
      for (size_t i = 0; i < n; ++i) y[i] = f32_to_f16(x[i]);
      return;
    }
    case TensorType::BF16: {
      auto* y = static_cast<uint16_t*>(dst);
      for (size_t i = 0; i < n; ++i) y[i] = f32_to_bf16(x[i]);
      return;
    }
    case TensorType::Q8_0: quantize_q8_0(x, static_cast<BlockQ8_0*>(dst), nb32); return;
    case TensorType::Q4_0: quantize_q4_0(x, static_cast<BlockQ4_0*>(dst), nb32); return;
    case TensorType::Q4_1: quantize_q4_1(x, static_cast<BlockQ4_1*>(dst), nb32); return;
    case TensorType::Q5_0: quantize_q5<BlockQ5_0, false>(x, static_cast<BlockQ5_0*>(dst), nb32); return;
    case TensorType::Q5_1: quantize_q5<BlockQ5_1, true>(x, static_cast<BlockQ5_1*>(dst), nb32); return;
    case TensorType::Q4_K: quantize_k<false>(x, static_cast<uint8_t*>(dst), nb256); return;
    case TensorType::Q5_K: quantize_k<true>(x, static_cast<uint8_t*>(dst), nb256); return;
    case TensorType::Q6_K: quantize_q6_k(x, static_cast<BlockQ6_K*>(dst), nb256); return;
  }
}

// Encodes the whole vector as a single row, so its length, not that of each row in a matrix,
// decides the block count.
std::vector<uint8_t> quantize(TensorType type, const std::vector<float>& values) {
  std::vector<uint8_t> out(row_bytes(type, values.size()));
  quantize_row(type, values.data(), out.data(), values.size());
  return out;
}

// The activation blocks must be as long as the weight blocks they are multiplied with: 256 values
// for the K types, 32 for the other quantized types. Float weights take the activations as they
// are.
ActivationKind activation_kind(TensorType type) {
  switch (type) {
    case TensorType::F32: case TensorType::F16: case TensorType::BF16: return ActivationKind::Float;
    case TensorType::Q4_K: case TensorType::Q5_K: case TensorType::Q6_K: return ActivationKind::Q256;
    default: return ActivationKind::Q32;
  }
}

// MatMul sizes its buffers and steps from row to row by this result, so it has to match what
// quantize_activations writes.
size_t activation_bytes(ActivationKind kind, size_t n) {
  switch (kind) {
    case ActivationKind::Float: return n * sizeof(float);
    case ActivationKind::Q32: return n / kQK * sizeof(ActBlock32);
    case ActivationKind::Q256: return n / kQKK * sizeof(ActBlock256);
  }
  return 0;
}

void quantize_activations(ActivationKind kind, const float* x, void* dst, size_t n) {
  if (kind == ActivationKind::Float) {
    std::memcpy(dst, x, n * sizeof(float));
    return;
  }
  const uint32_t block = kind == ActivationKind::Q32 ? kQK : kQKK;
  for (size_t b = 0; b < n / block; ++b, x += block) {
    // The tests on d are false for NaN, so zero, infinite and NaN scales all give id = 0. A block
    // with NaN or infinity then stores zero bytes, yet its scale d is still written as it is and
    // carries the damage on.
    const float d = block_magnitude(x, block) / 127.0f, id = d > 0 && d < INFINITY ? 1.0f / d : 0.0f;
    if (kind == ActivationKind::Q32) {
      auto* y = static_cast<ActBlock32*>(dst) + b;
      int sum = 0;
      for (uint32_t j = 0; j < block; ++j) sum += y->q[j] = activation_byte(x[j] * id);
      y->d = d;
      // The scale is already multiplied in, so s is the sum of the block's rounded values. A
      // constant added to each weight of a block contributes that constant times s to the dot
      // product.
      y->s = d * static_cast<float>(sum);
    } else {
      auto* y = static_cast<ActBlock256*>(dst) + b;
      for (uint32_t j = 0; j < block; ++j) y->q[j] = activation_byte(x[j] * id);
      // Sums are kept per 16 values, the finest sub-block among the 256-value formats. Sixteen
      // bytes reach at most 2048 in magnitude, which fits 16 bits.
      for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int l = 0; l < 16; ++l) sum += y->q[16 * g + l];
        y->sums[g] = static_cast<int16_t>(sum);
      }
      y->d = d;
    }
  }
}

}  // namespace kavrin::llm
