/*
 * Posts jobs to the queue and turns a private GLib context on the test's own thread until they
 * have run, then checks which thread ran them and in what order. One test posts from four threads
 * at once, the other from inside a running job. Nothing but run_until iterates that context, so
 * work can be queued first and its effects looked at afterwards.
 */
#include "platform/webview/main_thread_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrin {
namespace {

// A loop of its own stands in for GTK's main loop.
struct Loop {
  GMainContext* context = g_main_context_new();
  ~Loop() { g_main_context_unref(context); }
  // May block in each iteration until a source is ready, so a condition that never comes true
  // hangs the test rather than failing it.
  void run_until(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(context, TRUE);
  }
};

TEST(MainThreadQueue, JobsFromManyThreadsRunOnTheLoopThreadInPostOrder) {
  Loop loop;
  webview::MainThreadQueue queue(loop.context);
  constexpr int kThreads = 4;
  constexpr int kJobs = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<int> global_order;  // touched on the loop thread only
  std::atomic<bool> wrong_thread{false};
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::thread> workers;
  std::mutex order_mutex;
  std::vector<int> post_order;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        // Posting under a lock fixes one global order to compare against,
        // as the event bus does for events.
        std::lock_guard lock(order_mutex);
        // The ticket is the job's place in post_order, so a correct run leaves global_order as 0,
        // 1, 2 and so on up to 7999.
        int ticket = static_cast<int>(post_order.size());
        post_order.push_back(ticket);
        queue.post([&, t, i, ticket] {
          if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
          seen[t].push_back(i);
          global_order.push_back(ticket);
        });
      }
    });
  }
  // Waits for all 8000 jobs, since they hold references to this function's locals.
  loop.run_until([&] { return global_order.size() == size_t{kThreads * kJobs}; });
  for (auto& w : workers) w.join();
  EXPECT_FALSE(wrong_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kJobs});
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i);
  }
  for (size_t i = 0; i < global_order.size(); ++i) ASSERT_EQ(global_order[i], static_cast<int>(i));
}

TEST(MainThreadQueue, AJobPostedByAJobRunsAfterThoseAlreadyQueued) {
  Loop loop;
  webview::MainThreadQueue queue(loop.context);
  std::vector<std::string> order;
  queue.post([&] {
    order.push_back("a");
    queue.post([&] { order.push_back("c"); });
  });
  queue.post([&] { order.push_back("b"); });
  loop.run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace kavrin
