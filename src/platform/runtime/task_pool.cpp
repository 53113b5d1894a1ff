#include "platform/runtime/task_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kavrin::runtime {
namespace {

// Idle workers wait here for the next job; when none waits, a new worker is
// started. A worker idle for a minute ends, so a burst does not keep its
// threads for ever. When no thread can be made the job waits for a busy
// worker instead of ending the process.
class GrowingPool {
 public:
  void submit(std::function<void()> job, std::function<void()> release = nullptr) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(Job{std::move(job), std::move(release)});
    if (idle_ > jobs_.size() - 1) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      lock.lock();
      --threads_;
    }
  }

  size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool has_job = ready_.wait_for(lock, kIdleLifetime, [this] { return !jobs_.empty(); });
      --idle_;
      if (!has_job) {
        --threads_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job.run();
      } catch (...) {
        // A job must answer its caller itself; nothing is left to tell here.
      }
      job.run = nullptr;
      lock.lock();
      // Under the lock, so a submit that follows what it frees sees this
      // worker as idle.
      if (job.release) job.release();
    }
  }

  static constexpr std::chrono::seconds kIdleLifetime{60};

  std::mutex mutex_;
  std::condition_variable ready_;
  struct Job {
    std::function<void()> run;
    std::function<void()> release;
  };
  std::deque<Job> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

// Never destroyed: workers may still run when the process exits.
GrowingPool& pool() {
  static GrowingPool* instance = new GrowingPool();
  return *instance;
}

}  // namespace

void post(std::function<void()> fn) { pool().submit(std::move(fn)); }

void post_releasing(std::function<void()> fn, std::function<void()> release) {
  pool().submit(std::move(fn), std::move(release));
}

void spawn_with(std::stop_source source, TaskFn fn) {
  pool().submit([source = std::move(source), fn = std::move(fn)] { fn(source.get_token()); });
}

AbortHandle spawn(TaskFn fn) {
  std::stop_source source;
  AbortHandle handle(source);
  spawn_with(std::move(source), std::move(fn));
  return handle;
}

size_t pool_thread_count() { return pool().threads(); }

}  // namespace kavrin::runtime
