#pragma once
// The command dispatcher: picks the handler by name and runs the call as a
// task of its own; the answer goes back through the call's resolver, in the
// order the tasks finish.

#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "commands/command_table.hpp"

namespace kavrin::commands {

struct Invocation {
  std::string command;
  Json args = Json::object();
  // The call carried raw bytes instead of a JSON object.
  bool bytes_payload = false;
  std::string window = "main";
  // Called exactly once, on a worker thread.
  std::function<void(Reply)> resolve;
};

class CommandDispatcher {
 public:
  CommandDispatcher(std::shared_ptr<const CommandTable> table, app::AppHandle app)
      : table_(std::move(table)), app_(app) {}

  // False when no command has this name (nothing runs, the resolver is not
  // called); otherwise starts the call's task and answers true at once.
  bool dispatch(Invocation invocation);

  // Runs one call and waits for its answer: the plain entry point for tests
  // and for transports that answer each request on its own thread. A name no
  // command has answers "Command {} not found".
  Reply invoke(std::string_view command, Json args, std::string window = "main");

  const app::AppHandle& app() const { return app_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  app::AppHandle app_;
};

std::string command_not_found(std::string_view command);

}  // namespace kavrin::commands
