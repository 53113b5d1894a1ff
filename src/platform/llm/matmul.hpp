#pragma once
// Products of a stored weight matrix with one or many activation rows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/llm/compute_pool.hpp"
#include "platform/llm/kernels.hpp"
#include "platform/llm/tensor_types.hpp"

namespace kavrin::llm {

// A matrix of `rows` rows of `cols` values each, stored row after row.
struct WeightMatrix {
  TensorType type = TensorType::F32;
  size_t rows = 0;
  size_t cols = 0;
  const uint8_t* data = nullptr;
  size_t row_stride = 0;  // bytes
  // The rows are laid out for the decoding kernels of the set (see RowKernels::repack).
  bool repacked = false;
};

// Row `r` of `w` as stored: the row itself, or its bytes unpacked into
// `scratch` where `w` is repacked.
const uint8_t* stored_row(const KernelSet& kernels, const WeightMatrix& w, size_t r, std::vector<uint8_t>& scratch);

// Lays every row of `w` out for the set's decoding kernels where the set has
// such a layout for its type; `rows` is the writable memory `w.data` names.
void repack_rows(const KernelSet& kernels, WeightMatrix& w, uint8_t* rows);

class MatMul {
 public:
  MatMul(ComputePool& pool, const KernelSet& kernels) : pool_(pool), kernels_(kernels) {}

  // y[p * rows + r] = row r of `w` · x[p * cols ...], for every p < n. One
  // position gives a matrix-vector product split over rows; several positions
  // go through tiles so each weight row is read once per tile of positions.
  void multiply(const WeightMatrix& w, const float* x, size_t n, float* y);

  // Several matrices applied to the same input (the query, key and value
  // projections; the gate and up projections) in one job.
  struct Product {
    const WeightMatrix* w;
    float* y;
  };
  void multiply(std::span<const Product> products, const float* x, size_t n);

  ComputePool& pool() { return pool_; }

 private:
  void multiply_one(std::span<const Product> products, const uint8_t* act, size_t cols);
  void multiply_tiles(const TileKernels& tile, std::span<const Product> products, const float* x, size_t n);

  ComputePool& pool_;
  const KernelSet& kernels_;
  std::vector<uint8_t> activations_;
  std::vector<uint8_t> panels_;
  std::vector<size_t> bounds_;
};

}  // namespace kavrin::llm
