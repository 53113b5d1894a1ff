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
}  // namespace

ComputePool::ComputePool(unsigned threads) : threads_(std::max(1u, threads)) {
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { worker(i); });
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

void ComputePool::worker(unsigned index) {
  uint64_t seen = 0;
  for (;;) {
    uint64_t now = generation_.load(std::memory_order_acquire);
    for (int i = 0; now == seen && i < kSpinRounds; ++i) {
      KAVRIN_CPU_RELAX();
      now = generation_.load(std::memory_order_acquire);
    }
    if (now == seen) {
      std::unique_lock lock(sleep_mutex_);
      wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
      now = generation_.load(std::memory_order_acquire);
    }
    seen = now;
    if (stopping_.load()) return;
    (*job_)(index, threads_);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ComputePool::run(const std::function<void(unsigned, unsigned)>& job) {
  if (threads_ == 1) {
    job(0, 1);
    return;
  }
  std::lock_guard run_lock(run_mutex_);
  job_ = &job;
  pending_.store(threads_ - 1, std::memory_order_relaxed);
  {
    // Taking the lock orders the bump against a worker about to sleep.
    std::lock_guard lock(sleep_mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  job(0, threads_);
  while (pending_.load(std::memory_order_acquire) != 0) KAVRIN_CPU_RELAX();
}

void ComputePool::parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  grain = std::max<size_t>(1, grain);
  if (threads_ == 1 || count <= grain) {
    body(0, count);
    return;
  }
  std::atomic<size_t> next{0};
  run([&](unsigned, unsigned) {
    for (;;) {
      size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
      if (begin >= count) return;
      body(begin, std::min(count, begin + grain));
    }
  });
}

}  // namespace kavrin::llm
