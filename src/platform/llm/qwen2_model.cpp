/*
 * Runs a Qwen2 decoder on the CPU from a parsed GGUF file. load() checks the metadata and tensor
 * shapes, leaves the large matrices in the mapped file and copies norms and biases into float
 * vectors. forward() then sends a batch of tokens through the layers, writing each position's keys
 * and values to the caches before attention reads them, and projects the last position to logits.
 * The caches, `cached_` and the work buffers belong to the model and change during a pass, so one
 * model serves one forward() at a time.
 */
#include "platform/llm/qwen2_model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "platform/llm/quantize.hpp"

namespace kavrin::llm {
namespace {

// Dimensions appear in GGUF order, row length first, so 1000 rows of 64 values print as "[64,
// 1000]".
std::string shape_text(const GgufTensor& t) {
  std::string s = "[";
  for (size_t i = 0; i < t.dims.size(); ++i) s += (i ? ", " : "") + std::to_string(t.dims[i]);
  return s + "]";
}

// The match is exact in count and order of dimensions, so later code can index by the configured
// sizes without checking again. The returned pointer belongs to `gguf`.
Result<const GgufTensor*> find_tensor(const GgufFile& gguf, const std::string& name, std::vector<uint64_t> shape) {
  const GgufTensor* t = gguf.tensor(name);
  if (!t) return make_error("tensor '" + name + "' is missing");
  if (t->dims != shape) {
    GgufTensor expected;
    expected.dims = shape;
    return make_error("tensor '" + name + "' has shape " + shape_text(*t) + ", expected " + shape_text(expected));
  }
  return t;
}

// Copies no weights: `data` points at the tensor's bytes and `row_stride` is the size of one
// encoded row, so the matrix is usable just as long as those bytes stay mapped.
Result<WeightMatrix> matrix(const GgufFile& gguf, const std::string& name, size_t cols, size_t rows) {
  KAVRIN_TRY(t, find_tensor(gguf, name, {cols, rows}));
  WeightMatrix m;
  m.type = static_cast<TensorType>(t->type);
  m.rows = rows;
  m.cols = cols;
  m.data = t->data;
  m.row_stride = row_bytes(m.type, cols);
  return m;
}

// Norm weights and biases are small and used elementwise, so they are expanded to floats once and
// no longer depend on the file.
Result<std::vector<float>> vector_of(const GgufFile& gguf, const std::string& name, size_t n) {
  KAVRIN_TRY(t, find_tensor(gguf, name, {n}));
  std::vector<float> v(n);
  dequantize_row(static_cast<TensorType>(t->type), t->data, v.data(), n);
  return v;
}

// Rejecting zero protects the later divisions and remainders by head counts, and the limit keeps
// products of these sizes far from overflowing a 64-bit size_t.
Result<size_t> hyper(const GgufFile& gguf, const std::string& key, size_t limit) {
  KAVRIN_TRY(v, gguf.get_uint("qwen2." + key));
  if (v == 0 || v > limit) return make_error("metadata 'qwen2." + key + "' is out of range: " + std::to_string(v));
  return static_cast<size_t>(v);
}

// The squares are summed in double so a long row loses little precision. `eps` is positive after
// load()'s check, which keeps the scale finite for an all-zero row; the result is then zeros.
void rms_norm(const float* x, const float* weight, float* out, size_t n, float eps) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  float scale = 1.0f / std::sqrt(static_cast<float>(sum / double(n)) + eps);
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

// The `heads` query heads of one key head (`q`, `dim` floats apart) against
// `count` cached keys: out[h] (`out_stride` floats apart) receives the values
// weighted by exp(score - largest) and sums[h] that largest scaled score and
// the sum of the exponentials, so runs can be merged and a whole row
// normalised. The keys and then the values go a block at a time past every
// head: each block is read from memory once and widened to floats in `block`
// (kAttendBlock * dim floats), where it serves every head from L1.
constexpr size_t kAttendBlock = 32;
// `best` must travel with `sum`: the exponentials are taken relative to it, so sums of two runs
// can be added only after rescaling to a common largest score.
struct RunSums {
  float best, sum;
};
// `scores` needs heads * count floats, one row of `count` per head. Outputs are left unnormalised;
// the caller divides by the sum, after merging if the keys were split into runs.
void attend_group(const KernelSet& kernels, const float* q, size_t heads, const f16_bits* k, const f16_bits* v,
                  size_t count, size_t dim, float scale, float* scores, float* block, float* out,
                  size_t out_stride, RunSums* sums) {
  // With 70 keys the blocks hold 32, 32 and 6. Each head's scores land at offset j of its own row,
  // so the rows are complete after the last block.
  for (size_t j = 0; j < count; j += kAttendBlock) {
    const size_t keys = std::min(kAttendBlock, count - j);
    kernels.widen(k + j * dim, block, keys * dim);
    for (size_t h = 0; h < heads; ++h) kernels.dots(q + h * dim, block, dim, keys, dim, scores + h * count + j);
  }
  // Subtracting the largest score makes every exponent zero or less, so the exponentials cannot
  // overflow. The output is zeroed here because the value blocks below are accumulated into it.
  for (size_t h = 0; h < heads; ++h) {
    float* s = scores + h * count;
    float best = -INFINITY;
    for (size_t j = 0; j < count; ++j) best = std::max(best, s[j] *= scale);
    sums[h] = {best, kernels.exp_sum(s, best, count)};
    std::fill(out + h * out_stride, out + h * out_stride + dim, 0.0f);
  }
  // Values need a second pass, since the weights depend on the largest score over all `count`
  // keys.
  for (size_t j = 0; j < count; j += kAttendBlock) {
    const size_t keys = std::min(kAttendBlock, count - j);
    kernels.widen(v + j * dim, block, keys * dim);
    for (size_t h = 0; h < heads; ++h)
      kernels.weighted_sum(scores + h * count + j, block, dim, keys, dim, out + h * out_stride);
  }
}

}  // namespace

Result<std::unique_ptr<Qwen2Model>> Qwen2Model::load(const GgufFile& gguf, MappedFile file, unsigned threads) {
  KAVRIN_TRY(arch, gguf.get_string("general.architecture"));
  if (arch != "qwen2") return make_error("unsupported model architecture '" + arch + "' (expected qwen2)");
  std::unique_ptr<Qwen2Model> m(new Qwen2Model());
  Qwen2Config& c = m->config_;
  KAVRIN_TRY(layers, hyper(gguf, "block_count", 1024));
  KAVRIN_TRY(embedding, hyper(gguf, "embedding_length", 1 << 16));
  KAVRIN_TRY(feed_forward, hyper(gguf, "feed_forward_length", 1 << 18));
  KAVRIN_TRY(heads, hyper(gguf, "attention.head_count", 1024));
  c.layers = layers, c.embedding = embedding, c.feed_forward = feed_forward, c.heads = heads;
  // Without a separate key head count each query head has its own key head, which makes the group
  // size 1.
  c.kv_heads = heads;
  if (gguf.find("qwen2.attention.head_count_kv")) {
    KAVRIN_TRY(kv, hyper(gguf, "attention.head_count_kv", 1024));
    c.kv_heads = kv;
  }
  c.context = 32768;
  if (gguf.find("qwen2.context_length")) {
    KAVRIN_TRY(ctx, hyper(gguf, "context_length", 1 << 24));
    c.context = ctx;
  }
  if (gguf.find("qwen2.attention.layer_norm_rms_epsilon")) {
    KAVRIN_TRY(eps, gguf.get_float("qwen2.attention.layer_norm_rms_epsilon"));
    c.rms_epsilon = static_cast<float>(eps);
  }
  if (gguf.find("qwen2.rope.freq_base")) {
    KAVRIN_TRY(base, gguf.get_float("qwen2.rope.freq_base"));
    c.rope_base = static_cast<float>(base);
  }
  // The comparisons are negated so that a NaN, for which every comparison is false, is rejected
  // too.
  if (!(c.rms_epsilon > 0) || !(c.rope_base > 1) || !std::isfinite(c.rope_base))
    return make_error("metadata 'qwen2.rope.freq_base' or 'qwen2.attention.layer_norm_rms_epsilon' is out of range");
  // For example, width 896 with 14 heads and 2 key heads gives a head_dim of 64 and groups of 7
  // query heads. head_dim must be even because the position encoding rotates its elements in
  // pairs.
  if (c.embedding % c.heads != 0 || c.heads % c.kv_heads != 0 || (c.embedding / c.heads) % 2 != 0)
    return make_error("head counts do not divide the embedding width");
  c.head_dim = c.embedding / c.heads;
  const size_t kv_dim = c.kv_heads * c.head_dim;

  // The vocabulary size is taken from the embedding table's row count, so this tensor is inspected
  // by hand before matrix() can check it against a known shape.
  const GgufTensor* embd = gguf.tensor("token_embd.weight");
  if (!embd) return make_error("tensor 'token_embd.weight' is missing");
  if (embd->dims.size() != 2 || embd->dims[0] != c.embedding)
    return make_error("tensor 'token_embd.weight' has shape " + shape_text(*embd));
  c.vocabulary = static_cast<size_t>(embd->dims[1]);
  KAVRIN_TRY(token_embedding, matrix(gguf, "token_embd.weight", c.embedding, c.vocabulary));
  m->token_embedding_ = token_embedding;
  if (gguf.tensor("output.weight")) {
    KAVRIN_TRY(output, matrix(gguf, "output.weight", c.embedding, c.vocabulary));
    m->output_ = output;
  } else {
    m->output_ = m->token_embedding_;  // tied to the embedding
  }
  KAVRIN_TRY(output_norm, vector_of(gguf, "output_norm.weight", c.embedding));
  m->output_norm_ = std::move(output_norm);

  // A layer is appended only after all its tensors were found; the first missing or misshapen one
  // ends load() with an error and the partly built model is freed.
  for (size_t i = 0; i < c.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    Layer l;
    KAVRIN_TRY(attn_norm, vector_of(gguf, p + "attn_norm.weight", c.embedding));
    KAVRIN_TRY(ffn_norm, vector_of(gguf, p + "ffn_norm.weight", c.embedding));
    KAVRIN_TRY(q_bias, vector_of(gguf, p + "attn_q.bias", c.embedding));
    KAVRIN_TRY(k_bias, vector_of(gguf, p + "attn_k.bias", kv_dim));
    KAVRIN_TRY(v_bias, vector_of(gguf, p + "attn_v.bias", kv_dim));
    KAVRIN_TRY(q, matrix(gguf, p + "attn_q.weight", c.embedding, c.embedding));
    KAVRIN_TRY(k, matrix(gguf, p + "attn_k.weight", c.embedding, kv_dim));
    KAVRIN_TRY(v, matrix(gguf, p + "attn_v.weight", c.embedding, kv_dim));
    KAVRIN_TRY(o, matrix(gguf, p + "attn_output.weight", c.embedding, c.embedding));
    KAVRIN_TRY(gate, matrix(gguf, p + "ffn_gate.weight", c.embedding, c.feed_forward));
    KAVRIN_TRY(up, matrix(gguf, p + "ffn_up.weight", c.embedding, c.feed_forward));
    KAVRIN_TRY(down, matrix(gguf, p + "ffn_down.weight", c.feed_forward, c.embedding));
    l.attn_norm = std::move(attn_norm), l.ffn_norm = std::move(ffn_norm);
    l.q_bias = std::move(q_bias), l.k_bias = std::move(k_bias), l.v_bias = std::move(v_bias);
    l.q = q, l.k = k, l.v = v, l.o = o, l.gate = gate, l.up = up, l.down = down;
    m->layers_.push_back(std::move(l));
  }

  // One frequency per rotated pair, falling from 1 towards 1 / rope_base. With base 10000 and
  // head_dim 64, i = 0 gives 1 and i = 16 gives 10000^-0.5 = 0.01.
  const size_t half = c.head_dim / 2;
  m->inv_freq_.resize(half);
  for (size_t i = 0; i < half; ++i)
    m->inv_freq_[i] = static_cast<float>(std::pow(double(c.rope_base), -2.0 * double(i) / double(c.head_dim)));
  m->k_cache_.resize(c.layers);
  m->v_cache_.resize(c.layers);
  m->kernels_ = &best_kernels();
  // Weights whose decoding kernels take a layout of their own get it once,
  // here; a tensor named twice (the tied output) is laid out once. Where the
  // memory cannot be written, every matrix stays as stored and is read so.
  file.rewrite([&](uint8_t* bytes) {
    // Data pointers already converted. Converting the same bytes a second time would scramble
    // them.
    std::vector<const uint8_t*> repacked;
    auto repack = [&](WeightMatrix& w) {
      // A tied output was copied from the embedding before the conversion, so its own flag must
      // still be set to match the bytes it shares.
      if (std::find(repacked.begin(), repacked.end(), w.data) != repacked.end()) {
        w.repacked = m->kernels_->rows[static_cast<uint32_t>(w.type)].repack != nullptr;
        return;
      }
      // The matrix's offset in the file is applied to the writable pointer, which requires that
      // `gguf` was parsed from this same `file`.
      repack_rows(*m->kernels_, w, bytes + (w.data - file.data()));
      repacked.push_back(w.data);
    };
    repack(m->token_embedding_);
    repack(m->output_);
    for (Layer& l : m->layers_)
      for (WeightMatrix* w : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) repack(*w);
  });
  // The matrices hold raw pointers into the mapping, so the model takes ownership of it.
  m->file_ = std::move(file);
  m->file_.close();
  // Comes after `kernels_` is chosen, because the multiplier built there dereferences it.
  m->set_threads(threads);
  return m;
}

// The multiplier is built on a reference to the pool, so it goes first and is rebuilt on the new
// one. No pass may be running meanwhile.
void Qwen2Model::set_threads(unsigned threads) {
  matmul_.reset();
  pool_ = std::make_unique<ComputePool>(threads);
  matmul_ = std::make_unique<MatMul>(*pool_, *kernels_);
}

// The embedding table is left out because a step looks up a single row of it. When it is tied, its
// bytes are counted through `output_`, which is read in full.
size_t Qwen2Model::weight_bytes() const {
  size_t total = output_.rows * output_.row_stride;
  for (const Layer& l : layers_)
    for (const WeightMatrix* w : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) total += w->rows * w->row_stride;
  return total;
}

// Doubling keeps the number of copies low as a sequence grows: at capacity 100, asking for 101
// gives 200. The cap at the context cannot fall below `positions`, since forward() has already
// checked that limit.
void Qwen2Model::ensure_cache(size_t positions) {
  if (positions <= cache_capacity_) return;
  const size_t dim = config_.head_dim, kv_heads = config_.kv_heads;
  size_t capacity = std::min(config_.context, std::max(positions, cache_capacity_ * 2));
  // Each head's run of positions moves to its place in the longer layout.
  auto grow = [&](std::vector<f16_bits>& cache) {
    std::vector<f16_bits> wider(capacity * kv_heads * dim);
    for (size_t h = 0; h < kv_heads; ++h)
      std::copy_n(cache.begin() + cache_at(h, 0), cached_ * dim, wider.begin() + h * capacity * dim);
    cache = std::move(wider);
  };
  // cache_at() computes the old offsets from `cache_capacity_`, so that field may change only
  // after both caches of all layers have been moved.
  for (size_t l = 0; l < config_.layers; ++l) grow(k_cache_[l]), grow(v_cache_[l]);
  cache_capacity_ = capacity;
}

// One work item is one position with one key head and its group of query heads. Items write
// disjoint parts of `att_`, so they need no locking.
void Qwen2Model::attention(size_t layer_index, size_t n, size_t start) {
  if (n == 1) return attention_one(layer_index, start);
  const Qwen2Config& c = config_;
  const size_t group = c.heads / c.kv_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  const KernelSet& kernels = *kernels_;
  // Counts roughly the multiplications of the pass; below 65536 the grain covers all items, as
  // splitting so little work would not pay.
  const size_t work = n * c.heads * (start + n) * c.head_dim;
  const size_t items = n * c.kv_heads;
  pool_->parallel_for(items, work < (size_t{1} << 16) ? items : 1, [&](size_t begin, size_t end) {
    // Sized for the last position, which sees the most keys, so each chunk can reuse them for all
    // its items.
    std::vector<float> scores(group * (start + n)), block(kAttendBlock * c.head_dim);
    std::vector<RunSums> sums(group);
    for (size_t item = begin; item < end; ++item) {
      // With 2 key heads, item 5 is position 2 of the batch and key head 1.
      const size_t i = item / c.kv_heads, kvh = item % c.kv_heads;
      const size_t pos = start + i, at = i * c.embedding + kvh * group * c.head_dim;
      float* out = att_.data() + at;
      // Passing pos + 1 keys is the causal mask: later positions of the batch are already in the
      // cache but stay out of reach. With start 10 and i = 2, keys 0 to 12 are read.
      attend_group(kernels, q_.data() + at, group, k_cache_[layer_index].data() + cache_at(kvh, 0),
                   v_cache_[layer_index].data() + cache_at(kvh, 0), pos + 1, c.head_dim, scale, scores.data(), block.data(), out, c.head_dim, sums.data());
      for (size_t h = 0; h < group; ++h) {
        // The largest score contributes exp(0) = 1, so the sum is not zero.
        const float inv = 1.0f / sums[h].sum;
        for (size_t d = 0; d < c.head_dim; ++d) out[h * c.head_dim + d] *= inv;
      }
    }
  });
}

// One position, as in decoding: the keys are cut into runs and each item
// scores every query head of one key head against one run, so each key and
// value is read once per layer rather than once per query head, and a long
// context spreads over all threads. The runs' partial softmax sums are merged
// per key head.
void Qwen2Model::attention_one(size_t layer_index, size_t start) {
  const Qwen2Config& c = config_;
  const size_t group = c.heads / c.kv_heads, dim = c.head_dim;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dim));
  const KernelSet& kernels = *kernels_;
  const size_t keys = start + 1;
  constexpr size_t kShortestRun = 32;
  // Aims at about two items per thread over all key heads. With 1001 keys, 8 threads and 2 key
  // heads, `most_runs` is 32 and `wanted` is 8, so a run is 126 keys long and there are 8 runs.
  const size_t most_runs = (keys + kShortestRun - 1) / kShortestRun;
  const size_t wanted = std::max<size_t>(1, pool_->size() * 2 / c.kv_heads);
  const size_t run = (keys + std::min(most_runs, wanted) - 1) / std::min(most_runs, wanted);
  // Counted again from the rounded-up length, which may need fewer runs than asked for; this way
  // no run is empty.
  const size_t runs = (keys + run - 1) / run;
  // Per run and query head: the largest score, the sum of the exponentials and the weighted values.
  const size_t part = dim + 2;
  // Ordered by run, then query head; each entry holds the best score, the sum and then `dim`
  // values. Every item therefore writes one contiguous stretch of its own.
  partial_.resize(runs * c.heads * part);
  const size_t items = c.kv_heads * runs;
  const bool small = keys * c.heads * dim < (size_t{1} << 16);
  // The runs of one key head merged into its query heads' outputs.
  auto merge = [&](size_t kvh) {
    for (size_t head = kvh * group; head < (kvh + 1) * group; ++head) {
      float best = -INFINITY;
      // Each run's exponentials are relative to its own best score, so the overall best is found
      // first as the common base.
      for (size_t r = 0; r < runs; ++r) best = std::max(best, partial_[(r * c.heads + head) * part]);
      float* out = att_.data() + head * dim;
      std::fill(out, out + dim, 0.0f);
      float sum = 0;
      for (size_t r = 0; r < runs; ++r) {
        const float* p = partial_.data() + (r * c.heads + head) * part;
        // exp(s - run best) * exp(run best - best) equals exp(s - best). Runs with best scores 3
        // and 5 get the weights exp(-2), about 0.135, and 1.
        const float w = std::exp(p[0] - best);
        sum += w * p[1];
        for (size_t d = 0; d < dim; ++d) out[d] += w * p[2 + d];
      }
      const float inv = 1.0f / sum;
      for (size_t d = 0; d < dim; ++d) out[d] *= inv;
    }
  };
  // Whoever finishes a key head's last run merges it, while the others still work.
  std::vector<std::atomic<size_t>> finished(c.kv_heads);
  pool_->parallel_for(items, small ? items : 1, [&](size_t begin, size_t end) {
    // Kept per thread between calls, since this runs for each layer of each decoded token. They
    // are resized every time because the run length grows with the sequence.
    thread_local std::vector<float> scores, block;
    thread_local std::vector<RunSums> sums;
    scores.resize(group * run), block.resize(kAttendBlock * dim), sums.resize(group);
    for (size_t item = begin; item < end; ++item) {
      const size_t kvh = item / runs, r = item % runs;
      // The last run may be shorter: 1001 keys in runs of 126 leave 119 for the eighth.
      const size_t j0 = r * run, count = std::min(keys, j0 + run) - j0;
      const f16_bits* k = k_cache_[layer_index].data() + cache_at(kvh, j0);
      const f16_bits* v = v_cache_[layer_index].data() + cache_at(kvh, j0);
      float* out = partial_.data() + (r * c.heads + kvh * group) * part;
      attend_group(kernels, q_.data() + kvh * group * dim, group, k, v, count, dim, scale, scores.data(),
                   block.data(), out + 2, part, sums.data());
      for (size_t h = 0; h < group; ++h) out[h * part] = sums[h].best, out[h * part + 1] = sums[h].sum;
      // fetch_add returns the earlier count, so exactly one thread sees the total reach `runs`.
      // The acquire-release order makes the other threads' partial results visible to it before it
      // merges.
      if (finished[kvh].fetch_add(1, std::memory_order_acq_rel) + 1 == runs) merge(kvh);
    }
  });
}

// All checks come before any state changes, so a refused call leaves the kept positions usable.
// `start` may be lower than the number kept, which rewinds the sequence and overwrites what
// followed.
Result<std::vector<float>> Qwen2Model::forward(std::span<const uint32_t> tokens, size_t start) {
  const Qwen2Config& c = config_;
  const size_t n = tokens.size();
  if (n == 0) return make_error("no tokens to feed");
  if (start > cached_) return make_error("position " + std::to_string(start) + " leaves a gap after the kept positions");
  if (start + n > c.context)
    return make_error("the sequence needs " + std::to_string(start + n) + " positions but the model's context holds " +
                      std::to_string(c.context));
  for (uint32_t t : tokens)
    if (t >= c.vocabulary)
      return make_error("token id " + std::to_string(t) + " is outside the model's vocabulary of " +
                        std::to_string(c.vocabulary) + " entries");
  // Must precede the next line's reset, and the growth copies the positions counted by `cached_`
  // into the larger layout.
  ensure_cache(start + n);
  // Positions from `start` on stop counting until all layers have written their new keys and
  // values; the count is raised again after the layer loop.
  cached_ = start;

  const size_t d = c.embedding, kv_dim = c.kv_heads * c.head_dim, ff = c.feed_forward;
  x_.resize(n * d), h_.resize(n * d), q_.resize(n * d), att_.resize(n * d);
  k_.resize(n * kv_dim), v_.resize(n * kv_dim);
  ff_gate_.resize(n * ff), ff_up_.resize(n * ff);
  // Small batches stay in one chunk. Otherwise there are about four chunks per thread: 512
  // positions on 8 threads go 16 at a time.
  const size_t grain = n < 8 ? n : std::max<size_t>(1, n / (pool_->size() * 4));
  auto each_position = [&](const std::function<void(size_t)>& body) {
    pool_->parallel_for(n, grain, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) body(i);
    });
  };

  each_position([&](size_t i) {
    const WeightMatrix& e = token_embedding_;
    thread_local std::vector<uint8_t> scratch;
    // dequantize_row() expects the stored layout, while the table may have been repacked at load,
    // so the row is fetched through stored_row().
    dequantize_row(e.type, stored_row(*kernels_, e, tokens[i], scratch), x_.data() + i * d, d);
  });

  const size_t half = c.head_dim / 2;
  for (size_t li = 0; li < c.layers; ++li) {
    const Layer& l = layers_[li];
    each_position([&](size_t i) { rms_norm(x_.data() + i * d, l.attn_norm.data(), h_.data() + i * d, d, c.rms_epsilon); });
    // All three products read the same normalised input, so they are requested together.
    const MatMul::Product qkv[] = {{&l.q, q_.data()}, {&l.k, k_.data()}, {&l.v, v_.data()}};
    matmul_->multiply(qkv, h_.data(), n);
    each_position([&](size_t i) {
      float* q = q_.data() + i * d;
      float* k = k_.data() + i * kv_dim;
      float* v = v_.data() + i * kv_dim;
      for (size_t j = 0; j < d; ++j) q[j] += l.q_bias[j];
      for (size_t j = 0; j < kv_dim; ++j) k[j] += l.k_bias[j], v[j] += l.v_bias[j];
      // Rotate-half position encoding: element j pairs with element j + half.
      const float pos = static_cast<float>(start + i);
      // Queries and keys are rotated by the same angles, which makes their dot product depend on
      // the distance between positions; values are not rotated. At position 0 the angle is 0 and
      // nothing changes.
      for (size_t j = 0; j < half; ++j) {
        const float angle = pos * inv_freq_[j];
        const float cs = std::cos(angle), sn = std::sin(angle);
        for (size_t hd = 0; hd < c.heads; ++hd) {
          float* r = q + hd * c.head_dim;
          const float a = r[j], b = r[j + half];
          r[j] = a * cs - b * sn, r[j + half] = a * sn + b * cs;
        }
        for (size_t hd = 0; hd < c.kv_heads; ++hd) {
          float* r = k + hd * c.head_dim;
          const float a = r[j], b = r[j + half];
          r[j] = a * cs - b * sn, r[j + half] = a * sn + b * cs;
        }
      }
      // Keys are cached after rotation, so they need no further work when later tokens read them.
      for (size_t hd = 0; hd < c.kv_heads; ++hd) {
        f16_bits* kc = k_cache_[li].data() + cache_at(hd, start + i);
        f16_bits* vc = v_cache_[li].data() + cache_at(hd, start + i);
        for (size_t j = 0; j < c.head_dim; ++j)
          kc[j] = f32_to_f16(k[hd * c.head_dim + j]), vc[j] = f32_to_f16(v[hd * c.head_dim + j]);
      }
    });
    // Needs the whole loop above to be finished, because a position also reads the keys and values
    // of earlier positions in this batch.
    attention(li, n, start);
    matmul_->multiply(l.o, att_.data(), n, h_.data());
    // The residual sum: `x_` carries the running state through the layers, while `h_` is scratch
    // and can be overwritten by the next norm.
    for (size_t j = 0; j < n * d; ++j) x_[j] += h_[j];
    each_position([&](size_t i) { rms_norm(x_.data() + i * d, l.ffn_norm.data(), h_.data() + i * d, d, c.rms_epsilon); });
    const MatMul::Product gate_up[] = {{&l.gate, ff_gate_.data()}, {&l.up, ff_up_.data()}};
    matmul_->multiply(gate_up, h_.data(), n);
    // The gated result replaces `ff_gate_`, which is what the down projection reads next.
    each_position([&](size_t i) { kernels_->swiglu(ff_gate_.data() + i * ff, ff_up_.data() + i * ff, ff); });
    matmul_->multiply(l.down, ff_gate_.data(), n, h_.data());
    for (size_t j = 0; j < n * d; ++j) x_[j] += h_[j];
  }
  cached_ = start + n;

  std::vector<float> last(d);
  // Just the last position is normalised and projected, which saves a vocabulary-sized product for
  // each of the others.
  rms_norm(x_.data() + (n - 1) * d, output_norm_.data(), last.data(), d, c.rms_epsilon);
  std::vector<float> logits(c.vocabulary);
  matmul_->multiply(output_, last.data(), 1, logits.data());
  return logits;
}

}  // namespace kavrin::llm
