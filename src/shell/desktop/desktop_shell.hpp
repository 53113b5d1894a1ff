#pragma once
// The desktop shell: a GTK application whose windows each show a page of the
// embedded front end in a WebKitGTK web view. Pages call the core through
// the web view's "kavrin" script message handler and get their answers back
// through its reply; events are run into every page in the order the core
// emitted them. GTK and WebKit are used on the main thread only: workers
// hand their answers and events to one queue that the main loop drains.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/common_shell_operations.hpp"
#include "app/ipc_bridge.hpp"
#include "app/run.hpp"
#include "platform/webview/main_thread_queue.hpp"
#include "shell/desktop/automation.hpp"
#include "shell/desktop/reply_server.hpp"
#include "shell/desktop/reply_streams.hpp"
#include "shell/desktop/web_window.hpp"

namespace kavrin::shell {

struct DesktopOptions {
  // One line on stderr per page load and per call (name and outcome only),
  // and the pages' console on stdout. From KAVRIN_TRACE=1.
  bool trace = false;
  // GPU compositing of the pages. Off by default: the pages are flat 2D
  // views that WebKit paints well on the CPU, and compositing through a
  // software GL (no GPU, remote or virtual displays) costs the web process
  // about 100 MB and sometimes leaves the window blank. From KAVRIN_GPU=1.
  bool gpu = false;
  // Lets WebKitGTK's WebDriver drive the main window. From `--automation`,
  // which WebKitWebDriver passes when it starts the app; never on otherwise,
  // since a session controls the page entirely.
  bool automation = false;
};

class DesktopShell final : public app::Shell, public app::WindowHost, public app::ShellOperations {
 public:
  explicit DesktopShell(DesktopOptions options);
  ~DesktopShell() override;

  app::WindowHost& windows() override { return *this; }
  // Creates the main window, runs setup, then runs the GTK loop until the
  // last window has closed.
  Status run(const app::GeneratedContext& context, app::ShellCallbacks callbacks) override;

  // WindowHost: from any thread; the window is made on the main thread.
  Status create_window(const app::WindowSpec& spec) override;
  std::vector<std::string> window_labels() const override;

  // ShellOperations: on the main thread.
  commands::Reply call(std::string_view operation, const Json& args, std::string_view window) override;
  void call_async(std::string_view operation, const Json& args, std::string_view window,
                  std::function<void(commands::Reply)> resolve) override;

 private:
  Status create_window_here(const app::WindowSpec& spec);
  WebWindow* find(std::string_view label) const;
  void on_page_message(WebWindow& window, std::string text, std::shared_ptr<PageReply> reply, bool from_app_page);
  void on_window_destroyed(WebWindow& window);
  // The answer to a call made with "stream": {"reply": path} or {"ok": value}.
  commands::Reply stream_envelope(commands::Reply answer, commands::Reply::Form form);
  void deliver_event(const app::Event& event);

  DesktopOptions options_;
  std::string main_label_;
  AutomationView automation_view_;
  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<webview::MainThreadQueue> queue_;
  std::unique_ptr<app::IpcBridge> bridge_;
  app::CommonShellOperations common_;
  const app::AppHandle* app_ = nullptr;
  // Results that pages read as streams; from any thread. They are read from
  // the loopback server, or from the app's scheme when it could not start.
  ReplyStreams reply_streams_;
  std::unique_ptr<ReplyServer> reply_server_;
  // Main thread only.
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  // The labels of open windows, for other threads.
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;
};

}  // namespace kavrin::shell
