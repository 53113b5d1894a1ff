#pragma once
// The shell operations that every shell answers the same way: events between
// windows and the application's identity. The desktop shell and the loopback
// transport call this first and handle the rest (windows, dialogs) on their own.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "commands/command_table.hpp"

namespace kavrin::app {

class CommonShellOperations {
 public:
  explicit CommonShellOperations(const AppHandle* app = nullptr) : app_(app) {}
  void attach(const AppHandle& app) { app_ = &app; }

  // The answer of `operation`, or nullopt when it is not one of these.
  std::optional<commands::Reply> call(std::string_view operation, const Json& args) const;

 private:
  const AppHandle* app_;
  mutable std::atomic<uint64_t> next_listener_id_{1};
};

// Reading the arguments of shell operations: a missing key or a non-object
// reads as null.
const Json& shell_argument(const Json& args, const char* key);
// A window given as its label text or as an object with a `label`.
std::string label_argument(const Json& target);

// The window that "plugin:webview|create_webview_window" asks for, from its
// `options`. The address must be a path of the application's own origin
// ("/history-detail", or relative to the root); other origins are refused.
Result<WindowSpec> window_spec_from_options(const Json& options);

}  // namespace kavrin::app
