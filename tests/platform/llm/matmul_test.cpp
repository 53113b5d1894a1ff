#include "platform/llm/matmul.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/llm/quantize.hpp"

namespace kavrin::llm {
namespace {

struct StoredMatrix {
  std::vector<uint8_t> bytes;
  WeightMatrix w;
  StoredMatrix(TensorType type, size_t rows, size_t cols, std::mt19937& rng) {
    std::normal_distribution<float> dist;
    std::vector<float> values(rows * cols);
    for (float& v : values) v = dist(rng);
    bytes = quantize(type, values);
    w = WeightMatrix{type, rows, cols, bytes.data(), row_bytes(type, cols)};
  }
};

// A group in one job gives what each matrix gives alone, for one position and
// for many (panels, four-position dots and the leftover positions), and a
// group of mixed types falls back to one product each.
TEST(MatMul, GroupedProductsMatchSeparateOnes) {
  std::mt19937 rng(23);
  const size_t cols = 256;
  for (unsigned threads : {1u, 4u}) {
    ComputePool pool(threads);
    MatMul mm(pool, best_kernels());
    for (TensorType second : {TensorType::Q8_0, TensorType::Q4_0, TensorType::Q6_K}) {
      StoredMatrix a(TensorType::Q8_0, 96, cols, rng), b(second, 40, cols, rng), c(TensorType::Q8_0, 8, cols, rng);
      for (size_t n : {1u, 7u, 70u}) {
        std::normal_distribution<float> dist;
        std::vector<float> x(n * cols);
        for (float& v : x) v = dist(rng);
        std::vector<float> ya(n * 96), yb(n * 40), yc(n * 8);
        const MatMul::Product group[] = {{&a.w, ya.data()}, {&b.w, yb.data()}, {&c.w, yc.data()}};
        mm.multiply(group, x.data(), n);
        for (auto [m, y] : {std::pair{&a.w, &ya}, std::pair{&b.w, &yb}, std::pair{&c.w, &yc}}) {
          std::vector<float> alone(y->size());
          mm.multiply(*m, x.data(), n, alone.data());
          for (size_t i = 0; i < alone.size(); ++i)
            ASSERT_NEAR((*y)[i], alone[i], 1e-3 * std::fabs(alone[i]) + 1e-4)
                << tensor_type_name(static_cast<uint32_t>(m->type)) << " n=" << n << " at " << i;
        }
        // Against a plain dot of the same prepared activations.
        std::vector<uint8_t> act(activation_bytes(activation_kind(TensorType::Q8_0), cols));
        quantize_activations(activation_kind(TensorType::Q8_0), x.data() + (n - 1) * cols, act.data(), cols);
        const float expected = scalar_kernels().dot[static_cast<int>(TensorType::Q8_0)](
            a.w.data + 95 * a.w.row_stride, act.data(), cols);
        EXPECT_NEAR(ya[(n - 1) * 96 + 95], expected, 1e-3 * std::fabs(expected) + 1e-4) << "n=" << n;
      }
    }
  }
}

// Decoding a group large enough to be cut into pieces that shrink towards the
// end, some of them running from one matrix into the next and one matrix
// smaller than the shortest piece: every row of every matrix is the plain dot.
TEST(MatMul, DecodingPiecesCoverEveryRowOfAGroupOnce) {
  std::mt19937 rng(29);
  const size_t cols = 256;
  // Q6_K goes through the plain dot, the others through decoding rows.
  for (TensorType type : {TensorType::Q8_0, TensorType::Q5_0, TensorType::Q6_K}) {
    StoredMatrix a(type, 600, cols, rng), b(type, 37, cols, rng), c(type, 301, cols, rng);
    std::normal_distribution<float> dist;
    std::vector<float> x(cols);
    for (float& v : x) v = dist(rng);
    std::vector<uint8_t> act(activation_bytes(activation_kind(type), cols));
    quantize_activations(activation_kind(type), x.data(), act.data(), cols);
    for (unsigned threads : {1u, 3u, 8u}) {
      ComputePool pool(threads);
      MatMul mm(pool, best_kernels());
      std::vector<float> ya(600, NAN), yb(37, NAN), yc(301, NAN);
      const MatMul::Product group[] = {{&a.w, ya.data()}, {&b.w, yb.data()}, {&c.w, yc.data()}};
      mm.multiply(group, x.data(), 1);
      for (auto [m, y] : {std::pair{&a.w, &ya}, std::pair{&b.w, &yb}, std::pair{&c.w, &yc}})
        for (size_t r = 0; r < m->rows; ++r) {
          const float expected = scalar_kernels().dot[static_cast<int>(type)](m->data + r * m->row_stride, act.data(), cols);
          ASSERT_NEAR((*y)[r], expected, 1e-3 * std::fabs(expected) + 1e-4)
              << tensor_type_name(static_cast<uint32_t>(type)) << " threads " << threads << " matrix of " << m->rows
              << " rows, row " << r;
        }
    }
  }
}

// Prefill of every stored type, over rows that span several tiles and
// positions that span several runs (a long row makes the panels large), with a
// last group of positions that is not whole: each position agrees with the
// float product of the dequantized weights, within the eight-bit rounding of
// the activations.
TEST(MatMul, PrefillOfEveryTypeMatchesTheFloatProduct) {
  std::mt19937 rng(31);
  const size_t cols = 4864, rows = 70, n = 133;
  std::normal_distribution<float> dist;
  std::vector<float> x(n * cols);
  for (float& v : x) v = dist(rng);
  ComputePool pool(3);
  MatMul mm(pool, best_kernels());
  for (TensorType type : {TensorType::F32, TensorType::F16, TensorType::BF16, TensorType::Q8_0, TensorType::Q4_0,
                          TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1, TensorType::Q4_K, TensorType::Q5_K,
                          TensorType::Q6_K}) {
    StoredMatrix m(type, rows, cols, rng);
    std::vector<float> y(n * rows, NAN);
    mm.multiply(m.w, x.data(), n, y.data());
    std::vector<float> wf(cols);
    for (size_t r = 0; r < rows; ++r) {
      dequantize_row(type, m.w.data + r * m.w.row_stride, wf.data(), cols);
      for (size_t p : {size_t{0}, size_t{1}, size_t{64}, size_t{127}, size_t{128}, size_t{131}, n - 1}) {
        double expected = 0, magnitude = 0;
        for (size_t i = 0; i < cols; ++i)
          expected += double(wf[i]) * x[p * cols + i], magnitude += std::fabs(double(wf[i]) * x[p * cols + i]);
        ASSERT_NEAR(y[p * rows + r], expected, 3e-3 * magnitude)
            << tensor_type_name(static_cast<uint32_t>(type)) << " row " << r << " position " << p;
      }
    }
  }
}

}  // namespace
}  // namespace kavrin::llm
