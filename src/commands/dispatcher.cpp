/*
 * Runs each command call as a task of its own and delivers its reply through the call's resolve
 * function. The dispatch method turns away unknown names at once; for the rest, the task looks up
 * the handler, runs it and turns an exception into an error reply. The invoke method wraps this in
 * a promise and waits, for callers that want the reply as a return value.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <future>

#include "platform/runtime/task_pool.hpp"

namespace kavrin::commands {

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

bool CommandDispatcher::dispatch(Invocation invocation) {
  // False means that no task was started and resolve is not called, so the caller has to answer,
  // as invoke does.
  if (!is_command_name(invocation.command)) return false;
  std::stop_source source;
  // Made before the source is moved into the spawn call below.
  runtime::AbortHandle abort(source);
  runtime::spawn_with(std::move(source), [table = table_, app = app_, abort, inv = std::move(invocation)](
                                             std::stop_token) mutable {
    Reply reply = std::string("null");
    const Handler* handler = table->find(inv.command);
    if (handler == nullptr) {
      reply = make_error(fmt::format("Command {} is not available in this build", inv.command));
    } else {
      // The task's own abort handle, so a handler can register it for cancel.
      CallContext call{inv.command, inv.args, inv.bytes_payload, inv.window, app, abort};
      try {
        reply = (*handler)(call);
      } catch (const std::exception& e) {
        // A handler must not leave its call without an answer.
        reply = make_error(fmt::format("Task error: {}", e.what()));
      } catch (...) {
        reply = make_error("Task error: unknown failure");
      }
    }
    // Each branch above leaves its result in reply, so the call is answered at this one point.
    inv.resolve(std::move(reply));
  });
  return true;
}

Reply CommandDispatcher::invoke(std::string_view command, Json args, std::string window) {
  // Shared with the callback, so the promise exists for as long as the callback may set it.
  auto answer = std::make_shared<std::promise<Reply>>();
  auto future = answer->get_future();
  Invocation invocation{std::string(command), std::move(args), false, std::move(window),
                        [answer](Reply reply) { answer->set_value(std::move(reply)); }};
  if (!dispatch(std::move(invocation))) return make_error(command_not_found(command));
  // Blocks the calling thread until the task has resolved the call.
  return future.get();
}

}  // namespace kavrin::commands
