#pragma once
// The threads of the matrix kernels: a fixed set of workers that spin briefly
// between jobs, apart from the command tasks.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavrin::llm {

class ComputePool {
 public:
  // `threads` counts the calling thread, which takes part in every job.
  explicit ComputePool(unsigned threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  unsigned size() const { return threads_; }

  // Runs job(thread index, thread count) on every thread and waits for all.
  void run(const std::function<void(unsigned, unsigned)>& job);
  // Hands out [0, count) in pieces of `grain` to the threads as they come free.
  void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

  static unsigned default_threads();

 private:
  void worker(unsigned index);

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex run_mutex_;  // one job at a time
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<unsigned> pending_{0};
  std::atomic<bool> stopping_{false};
  const std::function<void(unsigned, unsigned)>* job_ = nullptr;
};

}  // namespace kavrin::llm
