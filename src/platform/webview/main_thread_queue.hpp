#pragma once
// The one road from worker threads to GTK: jobs posted from any thread run
// on the main loop's thread, one after another, in the order they were
// posted. Command replies and events share it, so a page sees them in the
// order the core produced them.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace kavrin::webview {

class MainThreadQueue {
 public:
  explicit MainThreadQueue(GMainContext* context) : context_(context) {}
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  void post(std::function<void()> job);

 private:
  static gboolean drain(gpointer self);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace kavrin::webview
