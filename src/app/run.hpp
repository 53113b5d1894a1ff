#pragma once
// The process from its entry to serving commands.

#include <functional>

#include "app/app_handle.hpp"
#include "app/generated_context.hpp"
#include "commands/dispatcher.hpp"
#include "platform/credentials/credential_store.hpp"

namespace kavrin::app {

// Sent to every window, once, when passwords can be kept for the run only: {message}.
inline constexpr std::string_view kSecretsNotKeptEvent = "secrets-not-kept";

// What the application hands to the shell.
struct ShellCallbacks {
  // Called once when the shell's loop is ready, after the configured window
  // exists; an error stops the application.
  std::function<Status()> setup;
  commands::CommandDispatcher& dispatcher;
  const AppHandle& app;
};

// The desktop shell or the loopback transport.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual WindowHost& windows() = 0;
  // Creates the configured windows, calls setup, then serves until the
  // shell's loop ends; an error means the application could not run.
  virtual Status run(const GeneratedContext& context, ShellCallbacks callbacks) = 0;
  // Where the saved passwords and the cloud API key are kept: the desktop
  // session's Secret Service unless the shell says otherwise.
  virtual std::shared_ptr<CredentialStore> credential_store();
};

// Builds the context on a thread of its own (8 MiB stack), then runs the
// shell. Every failure prints one line on standard error and ends the
// process with status 101. Never returns an error; the managers live until
// the process exits, which it does without tearing anything down.
int run(Shell& shell, const ContextBuilder& build_context = build_generated_context);

}  // namespace kavrin::app
