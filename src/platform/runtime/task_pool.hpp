#pragma once
// Tasks for commands and background jobs. Every task runs on a thread of a
// pool that grows whenever no worker is idle, so a task that blocks for
// minutes (a built-in generation waiting on the model) never holds up
// another. Each task carries a stop token; its abort handle requests stop.

#include <functional>
#include <memory>
#include <stop_token>

namespace kavrin::runtime {

// Requests stop of one task; the task sees it through its token. Cheap to
// copy; outliving the task is harmless.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::stop_source source) : source_(std::move(source)) {}
  void abort() { source_.request_stop(); }
  bool abort_requested() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

using TaskFn = std::function<void(std::stop_token)>;

// Starts `fn` on a pool thread and returns at once; the task runs detached.
// An exception escaping `fn` is caught and dropped: the caller's wrapper
// turns failures into values before that.
AbortHandle spawn(TaskFn fn);

// Starts `fn` with the stop token of an existing source (for callers that
// register the task before it starts).
void spawn_with(std::stop_source source, TaskFn fn);

// Runs `fn` on a pool thread without a stop token (transports' connections).
void post(std::function<void()> fn);

// As post; `release` runs once `fn` has returned, as its worker is counted
// idle again. A caller that admits new work when `release` frees a slot then
// finds that worker ready, instead of starting a thread while it winds down.
// `release` runs under the pool's lock: it must be short and post nothing.
void post_releasing(std::function<void()> fn, std::function<void()> release);

// Threads in the pool now, idle or busy (for tests and diagnostics).
size_t pool_thread_count();

}  // namespace kavrin::runtime
