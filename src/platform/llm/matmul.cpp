#include "platform/llm/matmul.hpp"

#include <algorithm>

#include "platform/llm/quantize.hpp"

namespace kavrin::llm {
namespace {
constexpr size_t kRowTile = 16;
constexpr size_t kPositionTile = 64;
constexpr size_t kTallRowTile = 64;
// Bytes of activation panels one work item runs over: within a core's L2.
constexpr size_t kPanelBudget = size_t{768} << 10;
// Below this many multiply-adds a job is not worth waking the other threads.
constexpr size_t kParallelWork = size_t{1} << 17;
// Tile buffers start on a cache line: the matrix unit loads whole lines, and a
// load across two lines costs it several times one.
constexpr size_t kLine = 64;
// The shortest piece of rows a decoding thread takes: shorter streams from
// memory run well below its speed.
constexpr size_t kLeastPiece = size_t{16} << 10;

uint8_t* line_aligned(std::vector<uint8_t>& buffer, size_t bytes) {
  buffer.resize(bytes + kLine);
  const auto at = reinterpret_cast<uintptr_t>(buffer.data());
  return buffer.data() + ((kLine - at % kLine) % kLine);
}

// The work of a prefill product: tiles of rows, each over a run of panels of
// positions. A tile's rows stay in the core's L2 while every panel of its run
// passes over them, so the activations are read once per tile and the weights
// once per run.
struct Tiling {
  struct Item {
    size_t matrix, r0, r1, g0, g1;
  };
  size_t row_tile = 0, runs = 1, run_groups = 0, groups = 0;
  std::vector<size_t> first_item;  // per matrix, and the total at the end
  std::vector<size_t> rows;

  size_t items() const { return first_item.back(); }
  Item at(size_t item) const {
    size_t m = 0;
    while (item >= first_item[m + 1]) ++m;
    const size_t t = item - first_item[m];
    const size_t r0 = (t / runs) * row_tile, g0 = (t % runs) * run_groups;
    return {m, r0, std::min(rows[m], r0 + row_tile), g0, std::min(groups, g0 + run_groups)};
  }
};

template <class Products>
Tiling tiling_for(const Products& products, size_t groups, size_t panel_row, size_t min_run, unsigned threads) {
  Tiling t;
  t.groups = groups;
  const size_t budget_groups = std::max<size_t>(std::max<size_t>(1, min_run), kPanelBudget / std::max<size_t>(1, panel_row));
  t.runs = (groups + budget_groups - 1) / budget_groups;
  t.run_groups = (groups + t.runs - 1) / t.runs;
  size_t total_rows = 0;
  for (const auto& p : products) total_rows += p.w->rows, t.rows.push_back(p.w->rows);
  // Tall tiles read the activations fewer times; a few items per thread keep the threads busy to the end.
  const size_t wanted = total_rows * t.runs / (size_t{4} * threads);
  t.row_tile = std::clamp<size_t>(wanted / 16 * 16, 16, kTallRowTile);
  t.first_item.assign(1, 0);
  for (size_t r : t.rows) t.first_item.push_back(t.first_item.back() + (r + t.row_tile - 1) / t.row_tile * t.runs);
  return t;
}

}  // namespace

const uint8_t* stored_row(const KernelSet& kernels, const WeightMatrix& w, size_t r, std::vector<uint8_t>& scratch) {
  const uint8_t* row = w.data + r * w.row_stride;
  if (!w.repacked) return row;
  scratch.resize(w.row_stride);
  kernels.rows[static_cast<uint32_t>(w.type)].unpack(row, w.cols, scratch.data());
  return scratch.data();
}

void repack_rows(const KernelSet& kernels, WeightMatrix& w, uint8_t* rows) {
  const auto repack = kernels.rows[static_cast<uint32_t>(w.type)].repack;
  if (!repack || w.repacked) return;
  for (size_t r = 0; r < w.rows; ++r) repack(rows + r * w.row_stride, w.cols);
  w.repacked = true;
}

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
  if (n > 1) {
    for (const TileKernels* tile : {&kernels_.matrix_tile, &kernels_.pair_tile, &kernels_.int_tile, &kernels_.float_tile})
      if (tile->dot && tile->convert[static_cast<uint32_t>(type)]) {
        multiply_tiles(*tile, products, x, n);
        return;
      }
  }
  const ActivationKind kind = activation_kind(type);
  const size_t act_row = activation_bytes(kind, cols);
  activations_.resize(act_row * n);
  uint8_t* act = activations_.data();
  pool_.parallel_for(n, n * cols < kParallelWork ? n : 8, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) kernels_.quantize(kind, x + p * cols, act + p * act_row, cols);
  });
  if (n == 1) {
    multiply_one(products, act, cols);
    return;
  }
  const DotFn dot = kernels_.dot[static_cast<uint32_t>(type)];
  const Dot4Fn dot4 = kernels_.dot4[static_cast<uint32_t>(type)];
  size_t total_rows = 0;
  for (const Product& p : products) total_rows += p.w->rows;

  // The work items of all matrices in one list: (row, position) tiles.
  const size_t pos_tiles = (n + kPositionTile - 1) / kPositionTile;
  std::vector<size_t> first_item(products.size() + 1, 0);
  for (size_t i = 0; i < products.size(); ++i)
    first_item[i + 1] = first_item[i] + (products[i].w->rows + kRowTile - 1) / kRowTile * pos_tiles;
  const size_t items = first_item.back();
  const bool small = total_rows * cols * n < kParallelWork;

  pool_.parallel_for(items, small ? items : 1, [&](size_t begin, size_t end) {
    thread_local std::vector<uint8_t> scratch;
    for (size_t item = begin; item < end; ++item) {
      size_t m = 0;
      while (item >= first_item[m + 1]) ++m;
      const WeightMatrix& w = *products[m].w;
      float* y = products[m].y;
      const size_t rows = w.rows, t = item - first_item[m];
      // Position tiles vary fastest so neighbouring work shares weight rows in cache.
      const size_t r0 = (t / pos_tiles) * kRowTile, r1 = std::min(rows, r0 + kRowTile);
      const size_t p0 = (t % pos_tiles) * kPositionTile, p1 = std::min(n, p0 + kPositionTile);
      auto row = [&](size_t r) { return stored_row(kernels_, w, r, scratch); };
      // Positions outer: four activation rows stay in L1 while the tile's weight rows pass over them.
      size_t p = p0;
      if (dot4) {
        float four[4];
        for (; p + 4 <= p1; p += 4)
          for (size_t r = r0; r < r1; ++r) {
            dot4(row(r), act + p * act_row, act_row, cols, four);
            for (size_t j = 0; j < 4; ++j) y[(p + j) * rows + r] = four[j];
          }
      }
      for (; p < p1; ++p)
        for (size_t r = r0; r < r1; ++r) y[p * rows + r] = dot(row(r), act + p * act_row, cols);
    }
  });
}

// Decoding: the rows of all matrices, one after the other, cut into pieces.
void MatMul::multiply_one(std::span<const Product> products, const uint8_t* act, size_t cols) {
  const TensorType type = products.front().w->type;
  const RowKernels& row_kernels = kernels_.rows[static_cast<uint32_t>(type)];
  if (row_kernels.dot) {
    panels_.resize(row_kernels.bytes(cols));
    row_kernels.pack(act, cols, panels_.data());
  }
  const DotFn dot = kernels_.dot[static_cast<uint32_t>(type)];
  size_t total_rows = 0;
  for (const Product& p : products) total_rows += p.w->rows;
  const bool small = total_rows * cols < kParallelWork;
  // Pieces shrink as the rows run out: the first are long streams, which the
  // prefetchers follow far ahead, and the last are short, so a thread that
  // started late or reads slowly holds up the end by a short piece only.
  bounds_.assign(1, 0);
  if (small) {
    bounds_.push_back(total_rows);
  } else {
    const size_t least = std::max<size_t>(16, kLeastPiece / products.front().w->row_stride);
    const size_t share = size_t{2} * pool_.size();
    for (size_t at = 0; at < total_rows;) {
      const size_t rest = total_rows - at;
      at += std::min(rest, std::max(least, (rest + share - 1) / share));
      bounds_.push_back(at);
    }
  }
  const size_t pieces = bounds_.size() - 1;
  pool_.parallel_for(pieces, 1, [&](size_t begin, size_t end) {
    const size_t first = bounds_[begin], last = bounds_[end];
    for (size_t m = 0, base = 0; m < products.size() && base < last; base += products[m++].w->rows) {
      const WeightMatrix& w = *products[m].w;
      const size_t r0 = std::max(first, base) - base, r1 = std::min(last - base, w.rows);
      if (r0 >= r1) continue;
      float* y = products[m].y + r0;
      const uint8_t* rows = w.data + r0 * w.row_stride;
      if (row_kernels.dot && (w.repacked || !row_kernels.repack)) {
        row_kernels.dot(rows, w.row_stride, r1 - r0, panels_.data(), cols, y);
        continue;
      }
      by_quarters(rows, w.row_stride, r1 - r0, y, [&](auto k, const uint8_t* at, size_t step, float* o, size_t o_step) {
        for (int i = 0; i < decltype(k)::value; ++i) o[i * o_step] = dot(at + i * step, act, cols);
      });
    }
  });
}

void MatMul::multiply_tiles(const TileKernels& tile, std::span<const Product> products, const float* x, size_t n) {
  const TensorType type = products.front().w->type;
  const size_t cols = products.front().w->cols;
  const ActivationKind kind = &tile == &kernels_.int_tile ? ActivationKind::Q32 : ActivationKind::Float;
  const size_t act_row = activation_bytes(kind, cols);
  // Whole panels of positions; the last one is padded with zero rows. Float
  // panels of whole groups are laid out from the input itself: a copy of it
  // first would only pass every value through memory once more.
  const size_t per_panel = tile.positions;
  const size_t groups = (n + per_panel - 1) / per_panel;
  const bool from_input = kind == ActivationKind::Float;
  activations_.resize(act_row * groups * per_panel);
  uint8_t* act = activations_.data();
  std::fill(act + n * act_row, act + groups * per_panel * act_row, uint8_t{0});
  const size_t panel_row = tile.panel_bytes(cols);
  uint8_t* const panels = line_aligned(panels_, panel_row * groups);
  pool_.parallel_for(groups, n * cols < kParallelWork ? groups : 1, [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end; ++g) {
      const size_t first = per_panel * g;
      if (from_input && first + per_panel <= n) {
        tile.pack(x + first * cols, act_row, cols, panels + g * panel_row);
        continue;
      }
      for (size_t p = first; p < std::min(n, first + per_panel); ++p)
        kernels_.quantize(kind, x + p * cols, act + p * act_row, cols);
      tile.pack(act + first * act_row, act_row, cols, panels + g * panel_row);
    }
  });

  const Tiling tiling = tiling_for(products, groups, panel_row, tile.min_run, pool_.size());
  const auto convert = tile.convert[static_cast<uint32_t>(type)];
  const auto dot = tile.dot_for(type);
  const size_t tile_row_bytes = tile.row_bytes_for(type, cols);
  pool_.parallel_for(tiling.items(), 1, [&](size_t begin, size_t end) {
    thread_local std::vector<uint8_t> buffer, scratch;
    uint8_t* const converted = line_aligned(buffer, tile_row_bytes * tiling.row_tile);
    std::vector<float> last(per_panel * tiling.row_tile);
    for (size_t item = begin; item < end; ++item) {
      const Tiling::Item at = tiling.at(item);
      const WeightMatrix& w = *products[at.matrix].w;
      float* y = products[at.matrix].y;
      const size_t r0 = at.r0, r1 = at.r1, count = r1 - r0;
      // The rows are converted once per item and serve its whole run of positions.
      for (size_t r = r0; r < r1; ++r)
        convert(stored_row(kernels_, w, r, scratch), cols, converted + (r - r0) * tile_row_bytes);
      for (size_t g = at.g0; g < at.g1; ++g) {
        const uint8_t* panel = panels + g * panel_row;
        const size_t first = per_panel * g;
        if (first + per_panel <= n) {
          dot(converted, count, panel, cols, y + first * w.rows + r0, w.rows);
          continue;
        }
        dot(converted, count, panel, cols, last.data(), count);
        for (size_t p = first; p < n; ++p)
          std::copy(last.begin() + (p - first) * count, last.begin() + (p - first + 1) * count, y + p * w.rows + r0);
      }
    }
  });
}

}  // namespace kavrin::llm
