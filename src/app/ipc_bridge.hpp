#pragma once
// The one path of every call from a page, whichever transport carried it:
// shell operations are admitted by the capability table and run by the
// shell; every other name goes to the command dispatcher.

#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace kavrin::app {

// The shell's own operations, run after admission.
class ShellOperations {
 public:
  virtual ~ShellOperations() = default;
  virtual commands::Reply call(std::string_view operation, const Json& args, std::string_view window) = 0;
  // Operations that answer later (a native dialog waits for the user)
  // override this; `resolve` is called exactly once.
  virtual void call_async(std::string_view operation, const Json& args, std::string_view window,
                          std::function<void(commands::Reply)> resolve) {
    resolve(call(operation, args, window));
  }
};

struct IpcCall {
  std::string name;
  Json args = Json::object();
  bool bytes_payload = false;
  std::string window = "main";
  // The page was served from the embedded front end.
  bool local_origin = true;
  // Called exactly once: on the caller's thread for refusals and most shell
  // operations (later for those that wait, such as dialogs), on a worker
  // thread for commands.
  std::function<void(commands::Reply)> resolve;
};

class IpcBridge {
 public:
  IpcBridge(commands::CommandDispatcher& dispatcher, ShellOperations& shell)
      : dispatcher_(dispatcher), shell_(shell) {}

  void handle(IpcCall call);

  // Blocking form of handle(), for transports that answer on their own thread.
  commands::Reply call(std::string name, Json args, std::string window, bool local_origin = true,
                       bool bytes_payload = false);

 private:
  commands::CommandDispatcher& dispatcher_;
  ShellOperations& shell_;
};

}  // namespace kavrin::app
