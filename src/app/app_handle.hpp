#pragma once
// The handle to the running application that the shell gives to start-up and
// to the commands that open windows, emit events or resolve folders.

#include <string>
#include <vector>

#include "app/event_bus.hpp"
#include "app/state_registry.hpp"
#include "common/result.hpp"

namespace kavrin::app {

// A window a command asks the shell to create.
struct WindowSpec {
  std::string label;
  std::string url;  // path and query below the application's origin
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  bool centered = false;
  bool resizable = true;
  // The label of the window whose page asked for this one ("" for the
  // shell's own windows): in a browser that page is the one that opens it.
  std::string opener;
};

// The label of the window whose page made a call.
struct CallingWindow {
  std::string label;
};

// The shell's windows, as the core sees them. The desktop shell and the
// loopback transport each provide one.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Fails with the shell's text when a window of that label is open.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
};

class AppHandle {
 public:
  AppHandle(StateRegistry& state, EventBus& events, WindowHost& windows)
      : state_(state), events_(events), windows_(windows) {}

  StateRegistry& state() const { return state_; }
  EventBus& events() const { return events_; }
  WindowHost& windows() const { return windows_; }

  void emit(std::string name, Json payload) const { events_.emit(std::move(name), std::move(payload)); }
  void emit_to(std::string label, std::string name, Json payload) const {
    events_.emit_to(std::move(label), std::move(name), std::move(payload));
  }

 private:
  StateRegistry& state_;
  EventBus& events_;
  WindowHost& windows_;
};

}  // namespace kavrin::app
