#include "platform/llm/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/llm/quantize.hpp"

namespace kavrin::llm {
namespace {

struct TypeCase {
  TensorType type;
  float round_trip_tolerance;  // largest error as a share of the block's largest value
  size_t scale_at, scale_bytes;  // where the scale fields of a block sit
};

const TypeCase kTypes[] = {
    {TensorType::F32, 1e-7f, 0, 0},    {TensorType::F16, 1e-3f, 0, 0},    {TensorType::BF16, 8e-3f, 0, 0},
    {TensorType::Q8_0, 0.01f, 0, 2},   {TensorType::Q4_0, 0.13f, 0, 2},   {TensorType::Q4_1, 0.07f, 0, 4},
    {TensorType::Q5_0, 0.07f, 0, 2},   {TensorType::Q5_1, 0.04f, 0, 4},   {TensorType::Q4_K, 0.15f, 0, 4},
    {TensorType::Q5_K, 0.08f, 0, 4},   {TensorType::Q6_K, 0.06f, 208, 2},
};

std::vector<float> random_floats(std::mt19937& rng, size_t n, float scale = 1.0f) {
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

// One block, an odd number of blocks and a long row; float rows also with
// lengths that leave the vector loops a remainder.
std::vector<size_t> row_lengths(TensorType type) {
  const size_t block = tensor_type_info(static_cast<uint32_t>(type))->block_elements;
  return block == 1 ? std::vector<size_t>{7, 67, 2304} : std::vector<size_t>{block, 3 * block, 2304};
}

std::vector<const KernelSet*> kernel_sets() {
  std::vector<const KernelSet*> sets{&scalar_kernels()};
  if (auto* k = avx2_kernels()) sets.push_back(k);
  if (auto* k = avx512_kernels()) sets.push_back(k);
  if (auto* k = avx512_bf16_kernels()) sets.push_back(k);
  return sets;
}

// Activations as the kernels see them, turned back into floats.
std::vector<float> activation_values(ActivationKind kind, const std::vector<uint8_t>& act, size_t n) {
  std::vector<float> out(n);
  if (kind == ActivationKind::Float) {
    std::memcpy(out.data(), act.data(), n * 4);
  } else if (kind == ActivationKind::Q32) {
    auto* b = reinterpret_cast<const ActBlock32*>(act.data());
    for (size_t i = 0; i < n; ++i) out[i] = b[i / 32].d * b[i / 32].q[i % 32];
  } else {
    auto* b = reinterpret_cast<const ActBlock256*>(act.data());
    for (size_t i = 0; i < n; ++i) out[i] = b[i / 256].d * b[i / 256].q[i % 256];
  }
  return out;
}

TEST(LlmQuantize, RoundTripStaysWithinTheTypePrecision) {
  std::mt19937 rng(7);
  for (const TypeCase& c : kTypes) {
    const size_t n = 512;
    std::vector<float> x = random_floats(rng, n);
    std::vector<uint8_t> q = quantize(c.type, x);
    ASSERT_EQ(q.size(), row_bytes(c.type, n));
    std::vector<float> back(n);
    dequantize_row(c.type, q.data(), back.data(), n);
    float amax = 0, worst = 0;
    for (size_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(x[i])), worst = std::max(worst, std::fabs(x[i] - back[i]));
    EXPECT_LE(worst, c.round_trip_tolerance * amax) << tensor_type_name(static_cast<uint32_t>(c.type));
  }
}

// Each kernel, over random blocks (quantized floats and raw random bytes), gives the
// dot product of the dequantized weights with the prepared activations.
TEST(LlmKernels, EveryTypeMatchesTheScalarReference) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  for (const KernelSet* set : kernel_sets()) {
    for (const TypeCase& c : kTypes) {
      for (size_t n : row_lengths(c.type)) {
        for (int raw = 0; raw < 2; ++raw) {
          std::vector<uint8_t> w = quantize(c.type, random_floats(rng, n));
          if (raw && c.scale_bytes) {
            auto info = *tensor_type_info(static_cast<uint32_t>(c.type));
            for (size_t b = 0; b < w.size(); b += info.block_bytes) {
              for (size_t i = 0; i < info.block_bytes; ++i) w[b + i] = static_cast<uint8_t>(byte(rng));
              for (size_t s = 0; s < c.scale_bytes; s += 2) {
                f16_bits h = f32_to_f16(scale(rng));
                std::memcpy(&w[b + c.scale_at + s], &h, 2);
              }
            }
          }
          ActivationKind kind = activation_kind(c.type);
          std::vector<float> x = random_floats(rng, n);
          std::vector<uint8_t> act(activation_bytes(kind, n));
          quantize_activations(kind, x.data(), act.data(), n);
          std::vector<float> wf(n);
          dequantize_row(c.type, w.data(), wf.data(), n);
          std::vector<float> xf = activation_values(kind, act, n);
          double expected = 0, magnitude = 0;
          for (size_t i = 0; i < n; ++i) expected += double(wf[i]) * xf[i], magnitude += std::fabs(double(wf[i]) * xf[i]);
          float got = set->dot[static_cast<int>(c.type)](w.data(), act.data(), n);
          EXPECT_NEAR(got, expected, 1e-4 * magnitude + 1e-6)
              << set->name << " " << tensor_type_name(static_cast<uint32_t>(c.type)) << " n=" << n << " raw=" << raw;
        }
      }
    }
  }
}

TEST(LlmKernels, QuantizedDotApproximatesTheFloatDot) {
  std::mt19937 rng(5);
  const size_t n = 1024;
  for (const TypeCase& c : kTypes) {
    std::vector<float> wf = random_floats(rng, n), x = random_floats(rng, n);
    std::vector<uint8_t> w = quantize(c.type, wf);
    ActivationKind kind = activation_kind(c.type);
    std::vector<uint8_t> act(activation_bytes(kind, n));
    quantize_activations(kind, x.data(), act.data(), n);
    double exact = 0;
    for (size_t i = 0; i < n; ++i) exact += double(wf[i]) * x[i];
    float got = best_kernels().dot[static_cast<int>(c.type)](w.data(), act.data(), n);
    // Random vectors give a dot of about sqrt(n); quantization noise stays well below it.
    EXPECT_NEAR(got, exact, 0.2 * std::sqrt(double(n))) << tensor_type_name(static_cast<uint32_t>(c.type));
  }
}

// Every set prepares activations to the bytes of the portable code, also where
// a block is all zeros, tiny enough that its scale's inverse overflows, or holds
// an infinity or a NaN.
TEST(LlmKernels, ActivationsQuantizeToThePortableBytes) {
  std::mt19937 rng(13);
  struct Input {
    const char* name;
    float scale;
    float special;  // written over one value of the second block; 0: none
  };
  const Input inputs[] = {{"normal", 1.0f, 0.0f},    {"large", 1e30f, 0.0f},         {"tiny", 1e-40f, 0.0f},
                          {"zeros", 0.0f, 0.0f},     {"infinity", 1.0f, INFINITY},   {"nan", 1.0f, NAN}};
  for (const KernelSet* set : kernel_sets())
    for (ActivationKind kind : {ActivationKind::Q32, ActivationKind::Q256, ActivationKind::Float})
      for (const Input& in : inputs) {
        const size_t n = kind == ActivationKind::Q32 ? 896 : 1024;
        std::vector<float> x = random_floats(rng, n, in.scale);
        if (in.special != 0.0f) x[kind == ActivationKind::Q32 ? 40 : 300] = in.special;
        std::vector<uint8_t> want(activation_bytes(kind, n)), got(want.size(), 0xAA);
        quantize_activations(kind, x.data(), want.data(), n);
        set->quantize(kind, x.data(), got.data(), n);
        EXPECT_EQ(got, want) << set->name << " kind " << static_cast<int>(kind) << " " << in.name;
        // A block holding a value that is not a finite number gets a scale that
        // is none either, so the damage reaches the scores.
        if (kind != ActivationKind::Float && !std::isfinite(in.special)) {
          const float d = kind == ActivationKind::Q32 ? reinterpret_cast<const ActBlock32*>(got.data())[1].d
                                                      : reinterpret_cast<const ActBlock256*>(got.data())[1].d;
          EXPECT_FALSE(std::isfinite(d)) << set->name << " kind " << static_cast<int>(kind) << " " << in.name;
          if (std::isnan(in.special)) {
            EXPECT_TRUE(std::isnan(d)) << set->name << " " << in.name;
          }
        }
      }
}

// Every half-precision value widens as the portable conversion gives it; NaN
// stays NaN. Lengths leave the vector loop a remainder.
TEST(LlmKernels, EveryHalfWidensToItsFloat) {
  std::vector<f16_bits> all(65536 + 5);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<f16_bits>(i);
  for (const KernelSet* set : kernel_sets()) {
    std::vector<float> out(all.size());
    set->widen(all.data(), out.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const float want = f16_to_f32(all[i]);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(out[i])) << set->name << " " << i;
      else
        ASSERT_EQ(out[i], want) << set->name << " half " << i;
    }
  }
}

TEST(LlmKernels, HalfPrecisionConversionsRoundTrip) {
  for (float f : {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 0.333251953125f})
    EXPECT_EQ(f16_to_f32(f32_to_f16(f)), f) << f;
  EXPECT_TRUE(std::isinf(f16_to_f32(f32_to_f16(1e6f))));
  EXPECT_EQ(bf16_to_f32(f32_to_bf16(1.5f)), 1.5f);
}

}  // namespace
}  // namespace kavrin::llm

namespace kavrin::llm {
namespace {

TEST(LlmKernels, FourRowDotsAndAxpyAgreeWithThePlainKernels) {
  std::mt19937 rng(3);
  const size_t n = 896;
  for (const KernelSet* set : kernel_sets()) {
    for (const TypeCase& c : kTypes) {
      Dot4Fn dot4 = set->dot4[static_cast<int>(c.type)];
      if (!dot4) continue;
      std::vector<uint8_t> w = quantize(c.type, random_floats(rng, n));
      ActivationKind kind = activation_kind(c.type);
      const size_t stride = activation_bytes(kind, n);
      std::vector<uint8_t> act(stride * 4);
      for (int j = 0; j < 4; ++j) quantize_activations(kind, random_floats(rng, n).data(), act.data() + j * stride, n);
      float four[4];
      dot4(w.data(), act.data(), stride, n, four);
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(four[j], set->dot[static_cast<int>(c.type)](w.data(), act.data() + j * stride, n), 1e-3)
            << set->name << " " << tensor_type_name(static_cast<uint32_t>(c.type));
    }
    std::vector<float> x = random_floats(rng, 67), y = random_floats(rng, 67), expected = y;
    for (size_t i = 0; i < x.size(); ++i) expected[i] += 0.5f * x[i];
    set->axpy(0.5f, x.data(), y.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-5) << set->name;
  }
}

}  // namespace
}  // namespace kavrin::llm

namespace kavrin::llm {
namespace {

// Rows for the multi-row kernels: quantized random values, the second half
// overwritten by raw random bytes (every byte value, so Q8_0 weights of -128
// too) under small valid scales.
std::vector<uint8_t> mixed_rows(const TypeCase& c, size_t n, size_t rows, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  std::vector<uint8_t> w = quantize(c.type, random_floats(rng, n * rows));
  const size_t block = tensor_type_info(static_cast<uint32_t>(c.type))->block_bytes;
  for (size_t b = block * (w.size() / block / 2); b < w.size(); b += block) {
    for (size_t i = 0; i < block; ++i) w[b + i] = static_cast<uint8_t>(byte(rng));
    for (size_t s = 0; s < c.scale_bytes; s += 2) {
      f16_bits h = f32_to_f16(scale(rng));
      std::memcpy(&w[b + c.scale_at + s], &h, 2);
    }
  }
  return w;
}

// out[j * rows + r] against plain(r, j) for the first `count` rows; the rows
// after them must stay as they were (-1).
void expect_rows(const std::vector<float>& out, size_t positions, size_t count, size_t rows,
                 const std::function<float(size_t, size_t)>& plain, const std::string& label) {
  for (size_t j = 0; j < positions; ++j)
    for (size_t r = 0; r < rows; ++r) {
      if (r >= count) {
        EXPECT_EQ(out[j * rows + r], -1.0f) << label << ": row " << r << " was written";
        continue;
      }
      const float expected = plain(r, j);
      EXPECT_NEAR(out[j * rows + r], expected, 1e-4 * std::fabs(expected) + 1e-4)
          << label << " rows " << count << " position " << j << " row " << r;
    }
}

std::string label_of(const KernelSet& set, const TypeCase& c, size_t n) {
  return std::string(set.name) + " " + tensor_type_name(static_cast<uint32_t>(c.type)) + " n=" + std::to_string(n);
}

// The decoding rows against the plain dot, with block counts that leave every
// remainder of the pairs and fours they take, and row counts that leave every
// remainder of the quarters they are read in. Rows of a set that lays them out
// anew are read so laid out, and unpack to their stored bytes.
TEST(LlmKernels, RowDotsAgreeWithThePlainKernels) {
  std::mt19937 rng(29);
  const size_t rows = 11;
  for (const KernelSet* set : kernel_sets()) {
    for (const TypeCase& c : kTypes) {
      const RowKernels& row_kernels = set->rows[static_cast<int>(c.type)];
      if (!row_kernels.dot) continue;
      const bool super_blocks = tensor_type_info(static_cast<uint32_t>(c.type))->block_elements == kQKK;
      for (size_t n : super_blocks ? std::vector<size_t>{256, 768, 4864} : std::vector<size_t>{32, 96, 128, 160, 192, 224, 896}) {
        const size_t stride = row_bytes(c.type, n);
        std::vector<uint8_t> w = mixed_rows(c, n, rows, rng);
        ActivationKind kind = activation_kind(c.type);
        std::vector<uint8_t> act(activation_bytes(kind, n)), packed(row_kernels.bytes(n));
        quantize_activations(kind, random_floats(rng, n).data(), act.data(), n);
        row_kernels.pack(act.data(), n, packed.data());
        std::vector<uint8_t> laid_out = w;
        if (row_kernels.repack) {
          for (size_t r = 0; r < rows; ++r) row_kernels.repack(laid_out.data() + r * stride, n);
          std::vector<uint8_t> back(w.size());
          for (size_t r = 0; r < rows; ++r) row_kernels.unpack(laid_out.data() + r * stride, n, back.data() + r * stride);
          EXPECT_EQ(back, w) << label_of(*set, c, n) << ": unpacking does not give back the stored rows";
        }
        for (size_t count : {1u, 2u, 3u, 4u, 6u, 7u, 8u, 11u}) {
          std::vector<float> out(rows, -1.0f);
          row_kernels.dot(laid_out.data(), stride, count, packed.data(), n, out.data());
          expect_rows(out, 1, count, rows, [&](size_t r, size_t) {
            return set->dot[static_cast<int>(c.type)](w.data() + r * stride, act.data(), n);
          }, label_of(*set, c, n));
        }
      }
    }
  }
}

// Converted tiles of the stored rows `w` (`rows` of them) against the float
// product of the dequantized weights with the activations as the kernel sees
// them, for each count of rows in `counts`: every position and row of the
// count, and nothing past it.
void expect_tile_dots(const KernelSet& set, const TileKernels& tile, const TypeCase& c, size_t n,
                      const std::vector<uint8_t>& w, size_t rows, const std::vector<std::vector<float>>& x,
                      std::initializer_list<size_t> counts) {
  const size_t stride = row_bytes(c.type, n), converted_row = tile.row_bytes_for(c.type, n);
  std::vector<uint8_t> converted(converted_row * rows);
  for (size_t r = 0; r < rows; ++r)
    tile.convert[static_cast<int>(c.type)](w.data() + r * stride, n, converted.data() + r * converted_row);
  const ActivationKind kind = &tile == &set.int_tile ? ActivationKind::Q32 : ActivationKind::Float;
  const size_t act_row = activation_bytes(kind, n), positions = tile.positions;
  std::vector<uint8_t> act(act_row * positions), packed(tile.panel_bytes(n));
  for (size_t j = 0; j < positions; ++j) quantize_activations(kind, x[j].data(), act.data() + j * act_row, n);
  tile.pack(act.data(), act_row, n, packed.data());
  std::vector<std::vector<float>> wf(rows, std::vector<float>(n)), xf(positions);
  for (size_t r = 0; r < rows; ++r) dequantize_row(c.type, w.data() + r * stride, wf[r].data(), n);
  for (size_t j = 0; j < positions; ++j)
    xf[j] = activation_values(kind, std::vector<uint8_t>(act.begin() + j * act_row, act.begin() + (j + 1) * act_row), n);
  for (size_t count : counts) {
    std::vector<float> out(positions * rows, -1.0f);
    tile.dot_for(c.type)(converted.data(), count, packed.data(), n, out.data(), rows);
    for (size_t j = 0; j < positions; ++j)
      for (size_t r = 0; r < rows; ++r) {
        if (r >= count) {
          EXPECT_EQ(out[j * rows + r], -1.0f) << label_of(set, c, n) << ": row " << r << " was written";
          continue;
        }
        double expected = 0, magnitude = 0;
        for (size_t i = 0; i < n; ++i)
          expected += double(wf[r][i]) * xf[j][i], magnitude += std::fabs(double(wf[r][i]) * xf[j][i]);
        EXPECT_NEAR(out[j * rows + r], expected, 1e-4 * magnitude + 1e-5)
            << label_of(set, c, n) << " rows " << count << " position " << j << " row " << r;
      }
  }
}

// Converted tiles for every type a set converts, with row counts that leave a
// remainder.
TEST(LlmKernels, TileDotsAgreeWithTheDequantizedProduct) {
  std::mt19937 rng(41);
  const size_t rows = 7;
  for (const KernelSet* set : kernel_sets()) {
    for (const TypeCase& c : kTypes) {
      for (const TileKernels* tile : {&set->int_tile, &set->float_tile}) {
        if (!tile->convert[static_cast<int>(c.type)] || !tile->dot) continue;
        for (size_t n : row_lengths(c.type)) {
          std::vector<uint8_t> w = c.scale_bytes ? mixed_rows(c, n, rows, rng) : quantize(c.type, random_floats(rng, n * rows));
          std::vector<std::vector<float>> x(tile->positions);
          for (auto& xj : x) xj = random_floats(rng, n);
          expect_tile_dots(*set, *tile, c, n, w, rows, x, {1, 2, 3, 4, 7});
        }
      }
    }
  }
}

// Rows and activations at the ends of their value ranges, signs alike and
// opposed: the largest sums an integer tile forms, where a partial sum kept in
// 16 bits would overflow first. Rows of one sign store each type's largest
// magnitude; a block of 7/8 with one -1 stores the top of an unsigned range.
TEST(LlmKernels, IntegerTilesHoldAtTheEndsOfTheValueRange) {
  const size_t n = 512;
  const std::function<float(size_t)> patterns[] = {
      [](size_t) { return 1.0f; },
      [](size_t) { return -1.0f; },
      [](size_t i) { return i % 32 == 0 ? -1.0f : 0.875f; },
      [](size_t i) { return i % 32 == 0 ? 1.0f : -0.875f; },
      [](size_t i) { return i % 2 ? -1.0f : 1.0f; },
  };
  const size_t rows = std::size(patterns);
  std::vector<float> values(rows * n);
  for (size_t r = 0; r < rows; ++r)
    for (size_t i = 0; i < n; ++i) values[r * n + i] = patterns[r](i);
  for (const KernelSet* set : kernel_sets()) {
    const TileKernels& tile = set->int_tile;
    if (!tile.dot) continue;
    for (const TypeCase& c : kTypes) {
      if (!tile.convert[static_cast<int>(c.type)]) continue;
      std::vector<std::vector<float>> x(tile.positions, std::vector<float>(n));
      for (size_t j = 0; j < x.size(); ++j)
        for (size_t i = 0; i < n; ++i) x[j][i] = patterns[j % rows](i) * (j % 2 ? -1.0f : 1.0f);
      expect_tile_dots(*set, tile, c, n, quantize(c.type, values), rows, x, {1, 2, 5});
    }
  }
}

// The AMX tiles and the BF16 pair tiles take two bf16 parts, hi and lo, of
// every activation (and AMX of every F16 weight): each product keeps all but
// 2^-15 of itself (2^-16 from each split), where a plain bf16 rounding of both
// sides leaves up to 2^-7 and on these rows 2e-4 to 1e-3 of the sums'
// magnitude. Row counts cover whole and partial blocks of 4, 16 and 32,
// lengths whole and partial steps of 32.
void expect_half_precision(const TileKernels& tile, std::initializer_list<TensorType> types) {
  std::mt19937 rng(61);
  const size_t rows = 70, positions = tile.positions;
  for (TensorType type : types) {
    const auto convert = tile.convert[static_cast<int>(type)];
    ASSERT_TRUE(convert);
    for (size_t n : {32u, 67u, 896u, 911u}) {
      const std::string label = std::string(tensor_type_name(static_cast<uint32_t>(type))) + " n=" + std::to_string(n);
      const size_t stride = row_bytes(type, n), converted_row = tile.row_bytes(n);
      const std::vector<uint8_t> w = quantize(type, random_floats(rng, n * rows));
      std::vector<uint8_t> converted(converted_row * rows);
      for (size_t r = 0; r < rows; ++r) convert(w.data() + r * stride, n, converted.data() + r * converted_row);
      // Activations over several orders of magnitude, as a model's are.
      std::vector<float> act(positions * n);
      std::uniform_real_distribution<float> exponent(-6.0f, 6.0f);
      for (float& x : act) x = std::normal_distribution<float>(0.0f, 1.0f)(rng) * std::exp2(exponent(rng));
      std::vector<uint8_t> packed(tile.panel_bytes(n));
      tile.pack(act.data(), n * sizeof(float), n, packed.data());
      std::vector<float> wf(rows * n);
      for (size_t r = 0; r < rows; ++r) dequantize_row(type, w.data() + r * stride, wf.data() + r * n, n);
      for (size_t count : {1u, 15u, 16u, 17u, 32u, 33u, 48u, 64u, 70u}) {
        std::vector<float> out(positions * rows, -1.0f);
        tile.dot_for(type)(converted.data(), count, packed.data(), n, out.data(), rows);
        for (size_t j = 0; j < positions; ++j)
          for (size_t r = 0; r < rows; ++r) {
            if (r >= count) {
              ASSERT_EQ(out[j * rows + r], -1.0f) << label << ": row " << r << " of " << count << " was written";
              continue;
            }
            double expected = 0, magnitude = 0;
            for (size_t i = 0; i < n; ++i) {
              const double product = double(wf[r * n + i]) * act[j * n + i];
              expected += product, magnitude += std::fabs(product);
            }
            ASSERT_NEAR(out[j * rows + r], expected, std::ldexp(magnitude, -15))
                << label << " rows " << count << " position " << j << " row " << r;
          }
      }
    }
  }
}

TEST(LlmKernels, MatrixTilesKeepHalfPrecision) {
  const KernelSet* set = amx_kernels();
  if (!set) GTEST_SKIP() << "the CPU or the system gives no AMX tiles";
  expect_half_precision(set->matrix_tile, {TensorType::F16, TensorType::BF16});
}

TEST(LlmKernels, Bf16PairTilesKeepFloatActivations) {
  const KernelSet* set = avx512_bf16_kernels();
  if (!set) GTEST_SKIP() << "the CPU has no AVX-512 BF16 dot product";
  expect_half_precision(set->pair_tile, {TensorType::BF16});
}

}  // namespace
}  // namespace kavrin::llm

namespace kavrin::llm {
namespace {

// The attention kernels against plain loops, with head widths and key counts
// that leave every remainder of their blocks of 8 and 64, over strided rows.
TEST(LlmKernels, AttentionScoresAndWeightedSumsMatchPlainLoops) {
  std::mt19937 rng(53);
  for (const KernelSet* set : kernel_sets()) {
    for (size_t dim : {7u, 20u, 64u, 72u, 128u}) {
      for (size_t count : {1u, 7u, 8u, 9u, 70u}) {
        const size_t stride = 2 * dim + 3;
        const std::vector<float> q = random_floats(rng, dim), rows = random_floats(rng, stride * count);
        const std::vector<float> p = random_floats(rng, count);
        // The sums add to what the output holds.
        std::vector<float> scores(count, -1.0f), sums(dim, -1.0f);
        set->dots(q.data(), rows.data(), stride, count, dim, scores.data());
        set->weighted_sum(p.data(), rows.data(), stride, count, dim, sums.data());
        const std::string label = std::string(set->name) + " dim " + std::to_string(dim) + " count " + std::to_string(count);
        for (size_t j = 0; j < count; ++j) {
          double expected = 0;
          for (size_t d = 0; d < dim; ++d) expected += double(q[d]) * rows[j * stride + d];
          EXPECT_NEAR(scores[j], expected, 1e-4 * (1 + std::fabs(expected))) << label << " key " << j;
        }
        for (size_t d = 0; d < dim; ++d) {
          double expected = -1.0;
          for (size_t j = 0; j < count; ++j) expected += double(p[j]) * rows[j * stride + d];
          EXPECT_NEAR(sums[d], expected, 1e-4 * (1 + std::fabs(expected))) << label << " output " << d;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavrin::llm

namespace kavrin::llm {
namespace {

// The softmax numerators and the gated activation against the C library's
// exp, over the whole range a network produces and past it, with lengths that
// leave every remainder of the vector width; NaN must come through so a broken
// network is caught at its logits.
TEST(LlmKernels, ExponentialsMatchTheLibraryAcrossTheirRange) {
  std::vector<float> values;
  for (float v = -120.0f; v <= 100.0f; v += 0.37f) values.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-8f, -1e-8f, 88.0f, -87.0f, -1e30f, 1e30f}) values.push_back(v);
  // Softmax arguments are at most 0; a little above still fits a float.
  std::vector<float> arguments;
  for (float v : values)
    if (v <= 80.0f) arguments.push_back(v);
  const float shift = 3.5f;
  for (const KernelSet* set : kernel_sets()) {
    for (size_t n : {1u, 7u, 8u, 9u, 23u}) {
      for (size_t at = 0; at + n <= arguments.size(); at += n) {
        std::vector<float> x(arguments.begin() + at, arguments.begin() + at + n);
        const float sum = set->exp_sum(x.data(), shift, n);
        double expected_sum = 0;
        for (size_t i = 0; i < n; ++i) {
          // The argument as the kernel forms it, in float.
          const double want = std::exp(double(arguments[at + i] - shift));
          expected_sum += want;
          // Below the smallest normal float the exact value does not matter.
          EXPECT_NEAR(x[i], want, 4e-7 * want + 2e-38) << set->name << " exp(" << arguments[at + i] << " - 3.5)";
        }
        EXPECT_NEAR(sum, expected_sum, 1e-6 * expected_sum + double(n) * 2e-38) << set->name;
      }
      for (size_t at = 0; at + n <= values.size(); at += n) {
        std::vector<float> g(values.begin() + at, values.begin() + at + n), u(n, 1.5f);
        set->swiglu(g.data(), u.data(), n);
        for (size_t i = 0; i < n; ++i) {
          const double v = values[at + i];
          const double want = v / (1 + std::exp(-v)) * 1.5;
          // Far below zero the float quotient underflows: any value that small is right.
          EXPECT_NEAR(g[i], want, 4e-7 * std::fabs(want) + 1e-30) << set->name << " silu(" << v << ")";
        }
      }
    }
    std::vector<float> x(9, 0.0f), u(9, 1.0f);
    x[8] = x[3] = NAN;
    std::vector<float> g = x;
    EXPECT_TRUE(std::isnan(set->exp_sum(x.data(), 0.0f, 9))) << set->name;
    EXPECT_TRUE(std::isnan(x[3]) && std::isnan(x[8])) << set->name;
    set->swiglu(g.data(), u.data(), 9);
    EXPECT_TRUE(std::isnan(g[3]) && std::isnan(g[8])) << set->name;
  }
}

}  // namespace
}  // namespace kavrin::llm
