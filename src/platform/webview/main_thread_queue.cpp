#include "platform/webview/main_thread_queue.hpp"

namespace kavrin::webview {

void MainThreadQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  // One idle source drains everything queued so far; jobs posted while it
  // runs wait for the next one, behind those already queued.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainThreadQueue::drain, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean MainThreadQueue::drain(gpointer self) {
  auto* queue = static_cast<MainThreadQueue*>(self);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(queue->mutex_);
    jobs.swap(queue->jobs_);
    queue->scheduled_ = false;
  }
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

}  // namespace kavrin::webview
