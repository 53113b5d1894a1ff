#include "platform/llm/compute_pool.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRIN_CPU_RELAX() _mm_pause()
#else
#define KAVRIN_CPU_RELAX() std::this_thread::yield()
#endif

namespace kavrin::llm {
namespace {
// About a tenth of a millisecond of spinning before a worker sleeps: a decode
// step issues its matrix jobs closer together than that.
constexpr int kSpinRounds = 1 << 14;

// Waits for `done`; past a short spin it yields, so that on a machine with more
// runnable threads than cores the thread holding the last piece gets a core.
template <class Done>
void wait_until(Done done) {
  for (int i = 0; !done(); ++i) {
    if (i < 256)
      KAVRIN_CPU_RELAX();
    else
      std::this_thread::yield();
  }
}
// The cursor: a generation (16 bits), the job's count less one (16 bits) and
// its next piece (32 bits). A worker takes a piece by one fetch-and-add and
// learns from the old value which job the piece belongs to and whether it is
// past the end, so nobody has to be waited out between jobs.
constexpr size_t kMostPieces = size_t{1} << 16;
constexpr uint64_t cursor_of(uint64_t generation, size_t count, size_t index) {
  return (generation << 48) | (uint64_t{count - 1} << 32) | index;
}
uint64_t generation_of(uint64_t cursor) { return cursor >> 48; }
size_t count_of(uint64_t cursor) { return static_cast<size_t>((cursor >> 32) & 0xffff) + 1; }
size_t index_of(uint64_t cursor) { return static_cast<size_t>(cursor & 0xffffffffu); }
}  // namespace

ComputePool::ComputePool(unsigned threads) : threads_(std::max(1u, threads)) {
  cursor_.store(cursor_of(0, 1, 1));  // no piece left
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(sleep_mutex_);
    stopping_.store(true);
    cursor_.store(cursor_of(generation_of(cursor_.load()) + 1, 1, 1));
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

unsigned ComputePool::default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void ComputePool::take_pieces() {
  for (;;) {
    const uint64_t seen = cursor_.load(std::memory_order_relaxed);
    if (index_of(seen) >= count_of(seen)) return;
    // It may be the next job's grain: the piece taken is then of another size, which is harmless.
    const size_t grain = grain_.load(std::memory_order_relaxed);
    const uint64_t cursor = cursor_.fetch_add(grain, std::memory_order_acq_rel);
    const size_t begin = index_of(cursor), count = count_of(cursor);
    if (begin >= count) return;
    const size_t end = std::min(count, begin + grain);
    // The job cannot end before this piece is done, so its body is still the current one.
    (*body_.load(std::memory_order_relaxed))(begin, end);
    done_.fetch_add(end - begin, std::memory_order_release);
  }
}

void ComputePool::worker() {
  uint64_t seen = 0;
  for (;;) {
    uint64_t now = generation_of(cursor_.load(std::memory_order_acquire));
    for (int i = 0; now == seen && i < kSpinRounds; ++i) {
      if (i % 64 == 63)
        std::this_thread::yield();
      else
        KAVRIN_CPU_RELAX();
      now = generation_of(cursor_.load(std::memory_order_acquire));
    }
    if (now == seen) {
      std::unique_lock lock(sleep_mutex_);
      // Sequentially consistent with the publishing in parallel_for: either
      // this worker sees the new job or the caller sees it asleep.
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      wake_.wait(lock, [&] { return generation_of(cursor_.load(std::memory_order_seq_cst)) != seen; });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      now = generation_of(cursor_.load(std::memory_order_acquire));
    }
    seen = now;
    if (stopping_.load()) return;
    take_pieces();
  }
}

void ComputePool::run(const std::function<void(unsigned, unsigned)>& job) {
  parallel_for(threads_, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) job(static_cast<unsigned>(i), threads_);
  });
}

void ComputePool::parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  grain = std::max<size_t>(1, grain);
  if (threads_ == 1 || count <= grain) {
    body(0, count);
    return;
  }
  if (count > kMostPieces) {
    for (size_t at = 0; at < count; at += kMostPieces) {
      const size_t n = std::min(kMostPieces, count - at);
      parallel_for(n, grain, [&](size_t b, size_t e) { body(at + b, at + e); });
    }
    return;
  }
  std::lock_guard run_lock(run_mutex_);
  body_.store(&body, std::memory_order_relaxed);
  grain_.store(grain, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  const uint64_t generation = generation_of(cursor_.load(std::memory_order_relaxed)) + 1;
  cursor_.store(cursor_of(generation & 0xffff, count, 0), std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    // Taking the lock orders the wake-up after a worker about to sleep has started waiting.
    { std::lock_guard lock(sleep_mutex_); }
    wake_.notify_all();
  }
  take_pieces();
  wait_until([&] { return done_.load(std::memory_order_acquire) == count; });
}

}  // namespace kavrin::llm
