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
}  // namespace

ComputePool::ComputePool(unsigned threads) : threads_(std::max(1u, threads)) {
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { worker(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(sleep_mutex_);
    stopping_.store(true);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

unsigned ComputePool::default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void ComputePool::take_pieces() {
  for (;;) {
    const size_t begin = next_.fetch_add(grain_, std::memory_order_relaxed);
    if (begin >= count_) return;
    const size_t end = std::min(count_, begin + grain_);
    (*body_)(begin, end);
    done_.fetch_add(end - begin, std::memory_order_acq_rel);
  }
}

void ComputePool::worker() {
  uint64_t seen = 0;
  for (;;) {
    uint64_t now = generation_.load(std::memory_order_acquire);
    for (int i = 0; now == seen && i < kSpinRounds; ++i) {
      if (i % 64 == 63)
        std::this_thread::yield();
      else
        KAVRIN_CPU_RELAX();
      now = generation_.load(std::memory_order_acquire);
    }
    if (now == seen) {
      std::unique_lock lock(sleep_mutex_);
      ++sleepers_;
      wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
      --sleepers_;
      now = generation_.load(std::memory_order_acquire);
    }
    seen = now;
    if (stopping_.load()) return;
    // Sequentially consistent with the closing in parallel_for: either this
    // worker sees the job closed, or the caller waits for it to leave.
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (open_.load(std::memory_order_seq_cst)) take_pieces();
    inside_.fetch_sub(1, std::memory_order_seq_cst);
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
  std::lock_guard run_lock(run_mutex_);
  body_ = &body;
  count_ = count;
  grain_ = grain;
  next_.store(0, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  open_.store(true, std::memory_order_seq_cst);
  bool sleeping;
  {
    // Taking the lock orders the bump against a worker about to sleep.
    std::lock_guard lock(sleep_mutex_);
    generation_.fetch_add(1, std::memory_order_release);
    sleeping = sleepers_ > 0;
  }
  if (sleeping) wake_.notify_all();
  take_pieces();
  wait_until([&] { return done_.load(std::memory_order_acquire) == count; });
  open_.store(false, std::memory_order_seq_cst);
  wait_until([&] { return inside_.load(std::memory_order_seq_cst) == 0; });
}

}  // namespace kavrin::llm
