#pragma once
// The threads of the matrix kernels: a fixed set of workers that spin briefly
// between jobs, apart from the command tasks.
//
// A job is finished when all its pieces are done, not when every worker has
// looked at it: on a machine shared with other work a worker may not get a
// core for milliseconds, and a decoding step runs a couple of hundred jobs.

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

  // Runs job(i, size()) once for every i < size(), on whichever threads are free, and waits for all.
  void run(const std::function<void(unsigned, unsigned)>& job);
  // Hands out [0, count) in pieces of `grain` to the threads as they come free.
  void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

  static unsigned default_threads();

 private:
  void worker();
  void take_pieces();

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex run_mutex_;  // one job at a time
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<unsigned> sleepers_{0};
  std::atomic<bool> stopping_{false};

  // The current job; its generation, count and next piece are in `cursor_`.
  std::atomic<uint64_t> cursor_{0};
  std::atomic<size_t> grain_{1};
  std::atomic<const std::function<void(size_t, size_t)>*> body_{nullptr};
  std::atomic<size_t> done_{0};
};

}  // namespace kavrin::llm
