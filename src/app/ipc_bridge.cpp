/*
 * Routes a page's call either through admission to the shell or straight to the command
 * dispatcher, and sees that refusals are answered through the same `resolve`. The blocking form
 * wraps this path with a promise.
 */
#include "app/ipc_bridge.hpp"

#include <future>
#include <memory>

#include "platform/acl/capabilities.hpp"

namespace kavrin::app {

void IpcBridge::handle(IpcCall call) {
  if (acl::is_shell_operation(call.name)) {
    if (auto admitted = acl::admit(call.name, call.window, call.local_origin); !admitted.ok()) {
      call.resolve(std::move(admitted).take_error());
      return;
    }
    if (call.name.starts_with("plugin:fs|")) {
      // Every path is checked against the file-system scope, which allows none.
      std::string path;
      if (call.args.is_object()) {
        auto it = call.args.find("path");
        if (it != call.args.end() && it->is_string()) path = it->get<std::string>();
      }
      // A missing or non-string path stays empty and is still put to the scope check, so leaving
      // it out does not skip the check.
      if (!acl::fs_scope_allows(path)) {
        call.resolve(acl::forbidden_path(path));
        return;
      }
    }
    shell_.call_async(call.name, call.args, call.window, std::move(call.resolve));
    return;
  }
  // `name` and `resolve` are not moved, because the line below still needs both when the
  // dispatcher does not take the call.
  commands::Invocation invocation{call.name, std::move(call.args), call.bytes_payload, call.window, call.resolve};
  if (!dispatcher_.dispatch(std::move(invocation))) call.resolve(make_error(commands::command_not_found(call.name)));
}

commands::Reply IpcBridge::call(std::string name, Json args, std::string window, bool local_origin,
                                bool bytes_payload) {
  // Shared because std::function needs a copyable callable and a promise is move-only. A second
  // set_value would throw, so `resolve` must run once; the calling thread must not be the one that
  // has to produce the answer.
  auto answer = std::make_shared<std::promise<commands::Reply>>();
  auto future = answer->get_future();
  handle(IpcCall{std::move(name), std::move(args), bytes_payload, std::move(window), local_origin,
                 [answer](commands::Reply reply) { answer->set_value(std::move(reply)); }});
  return future.get();
}

}  // namespace kavrin::app
