#include "platform/llm/matmul.hpp"

#include <algorithm>

#include "platform/llm/quantize.hpp"

namespace kavrin::llm {
namespace {
constexpr size_t kRowTile = 16;
constexpr size_t kPositionTile = 64;
// Below this many multiply-adds a job is not worth waking the other threads.
constexpr size_t kParallelWork = size_t{1} << 17;
}  // namespace

void MatMul::multiply(const WeightMatrix& w, const float* x, size_t n, float* y) {
  const Product one{&w, y};
  multiply(std::span<const Product>(&one, 1), x, n);
}

void MatMul::multiply(std::span<const Product> products, const float* x, size_t n) {
  if (products.empty()) return;
  const WeightMatrix& first = *products.front().w;
  // One job serves the group only when every matrix takes the same prepared input.
  for (const Product& p : products)
    if (p.w->type != first.type || p.w->cols != first.cols) {
      for (const Product& q : products) multiply(*q.w, x, n, q.y);
      return;
    }
  const TensorType type = first.type;
  const size_t cols = first.cols;
  const ActivationKind kind = activation_kind(type);
  const size_t act_row = activation_bytes(kind, cols);
  activations_.resize(act_row * n);
  uint8_t* act = activations_.data();
  pool_.parallel_for(n, n * cols < kParallelWork ? n : 8, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) quantize_activations(kind, x + p * cols, act + p * act_row, cols);
  });
  const DotFn dot = kernels_.dot[static_cast<uint32_t>(type)];
  const Dot4Fn dot4 = kernels_.dot4[static_cast<uint32_t>(type)];
  size_t total_rows = 0;
  for (const Product& p : products) total_rows += p.w->rows;

  // The work items of all matrices in one list: row pieces, or (row, position) tiles.
  const size_t pos_tiles = n == 1 ? 1 : (n + kPositionTile - 1) / kPositionTile;
  const size_t row_piece =
      n > 1 ? kRowTile : std::max<size_t>(kRowTile, total_rows / (pool_.size() * 8) / kRowTile * kRowTile);
  std::vector<size_t> first_item(products.size() + 1, 0);
  for (size_t i = 0; i < products.size(); ++i)
    first_item[i + 1] = first_item[i] + (products[i].w->rows + row_piece - 1) / row_piece * pos_tiles;
  const size_t items = first_item.back();
  const bool small = total_rows * cols * n < kParallelWork;

  if (n == 1) {
    const RowKernels& row_kernels = kernels_.rows[static_cast<uint32_t>(type)];
    if (row_kernels.dot) {
      panels_.resize(row_kernels.bytes(cols));
      row_kernels.pack(act, cols, panels_.data());
    }
    pool_.parallel_for(items, small ? items : 1, [&](size_t begin, size_t end) {
      for (size_t item = begin; item < end; ++item) {
        size_t m = 0;
        while (item >= first_item[m + 1]) ++m;
        const WeightMatrix& w = *products[m].w;
        const size_t r0 = (item - first_item[m]) * row_piece, r1 = std::min(w.rows, r0 + row_piece);
        if (row_kernels.dot) {
          row_kernels.dot(w.data + r0 * w.row_stride, w.row_stride, r1 - r0, panels_.data(), cols, products[m].y + r0);
          continue;
        }
        for (size_t r = r0; r < r1; ++r) products[m].y[r] = dot(w.data + r * w.row_stride, act, cols);
      }
    });
    return;
  }

  const PanelKernels& panel = kernels_.panel[static_cast<uint32_t>(type)];
  const size_t panel_row = panel.dot ? panel.bytes(cols) : 0;
  if (panel.dot) {
    panels_.resize(panel_row * (n / 4));
    pool_.parallel_for(n / 4, n * cols < kParallelWork ? n / 4 : 4, [&](size_t begin, size_t end) {
      for (size_t g = begin; g < end; ++g) panel.pack(act + 4 * g * act_row, act_row, cols, panels_.data() + g * panel_row);
    });
  }
  pool_.parallel_for(items, small ? items : 1, [&](size_t begin, size_t end) {
    for (size_t item = begin; item < end; ++item) {
      size_t m = 0;
      while (item >= first_item[m + 1]) ++m;
      const WeightMatrix& w = *products[m].w;
      float* y = products[m].y;
      const size_t rows = w.rows, t = item - first_item[m];
      // Position tiles vary fastest so neighbouring work shares weight rows in cache.
      const size_t r0 = (t / pos_tiles) * kRowTile, r1 = std::min(rows, r0 + kRowTile);
      const size_t p0 = (t % pos_tiles) * kPositionTile, p1 = std::min(n, p0 + kPositionTile);
      // Positions outer: four activation rows stay in L1 while the tile's weight rows pass over them.
      size_t p = p0;
      if (panel.dot) {
        for (; p + 4 <= p1; p += 4)
          panel.dot(w.data + r0 * w.row_stride, w.row_stride, r1 - r0, panels_.data() + p / 4 * panel_row, cols,
                    y + p * rows + r0, rows);
      } else if (dot4) {
        float four[4];
        for (; p + 4 <= p1; p += 4)
          for (size_t r = r0; r < r1; ++r) {
            dot4(w.data + r * w.row_stride, act + p * act_row, act_row, cols, four);
            for (size_t j = 0; j < 4; ++j) y[(p + j) * rows + r] = four[j];
          }
      }
      for (; p < p1; ++p)
        for (size_t r = r0; r < r1; ++r) y[p * rows + r] = dot(w.data + r * w.row_stride, act + p * act_row, cols);
    }
  });
}

}  // namespace kavrin::llm
