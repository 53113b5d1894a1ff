#pragma once
// An application handle for tests: its own registry and event bus, and a
// window host that records the windows asked for.

#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.hpp"

namespace kavrin::testing {

class RecordingWindows final : public app::WindowHost {
 public:
  Status create_window(const app::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    created.push_back(spec);
    return {};
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& w : created) labels.push_back(w.label);
    return labels;
  }
  std::vector<app::WindowSpec> created;

 private:
  mutable std::mutex mutex_;
};

struct AppFixture {
  app::StateRegistry state;
  app::EventBus events;
  RecordingWindows windows;
  app::AppHandle handle{state, events, windows};
};

}  // namespace kavrin::testing
