/*
 * Takes the process from start to exit: it builds the context on a separate thread, creates the
 * long-lived managers, and hands the shell a setup callback and the dispatcher. Control stays in
 * the shell's run until its loop ends. Both ways out use _Exit, so destructors and atexit handlers
 * do not run and the output streams are flushed by hand.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "commands/command_table.hpp"
#include "platform/credentials/secret_service_store.hpp"

namespace kavrin::app {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;

[[noreturn]] void fail(std::string_view message) {
  // One line, whatever the cause's text holds.
  std::string line(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

// Lives on the stack of build_context, which joins the thread before reading it. `result` stays
// empty when the builder threw, and `exception` then holds the reason.
struct ContextJob {
  const ContextBuilder* build;
  std::optional<Result<GeneratedContext>> result;
  std::string exception;
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  // An exception leaving a thread's start function would terminate the process without the
  // one-line message, so it is carried back as text.
  try {
    job->result.emplace((*job->build)());
  } catch (const std::exception& e) {
    job->exception = e.what();
  } catch (...) {
    job->exception = "unknown failure";
  }
  return nullptr;
}

GeneratedContext build_context(const ContextBuilder& builder) {
  ContextJob job{&builder, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  // The pthread calls report failure by a nonzero return; the stack size must be set on the
  // attributes before the thread is created.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackSize) != 0 ||
      pthread_create(&thread, &attr, build_context_on_thread, &job) != 0) {
    fail("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  // Checked before the result is dereferenced: an empty optional means an exception, a present one
  // may still hold an error.
  if (!job.result) fail(fmt::format("the generated application context panicked during its creation: {}", job.exception));
  if (!job.result->ok()) {
    fail(fmt::format("the generated application context panicked during its creation: {}", job.result->error()));
  }
  return std::move(*job.result).value();
}

}  // namespace

std::shared_ptr<CredentialStore> Shell::credential_store() { return std::make_shared<SecretServiceStore>(); }

int run(Shell& shell, const ContextBuilder& build) {
  init_client_libraries();
  GeneratedContext context = build_context(build);

  // Never freed: tasks may still use them while the process exits.
  auto* state = new StateRegistry();
  // The handle stores references to the registry and the bus, so both must exist before it and
  // live as long as it does.
  auto* events = new EventBus();
  auto* app = new AppHandle(*state, *events, shell.windows());
  auto* dispatcher =
      new commands::CommandDispatcher(std::make_shared<commands::CommandTable>(commands::build_command_table()), *app);

  // Runs later, from inside the shell's loop; the captured shared pointer keeps the credential
  // store alive until then. The handler is registered before setup_hook, so a report made during
  // setup already reaches the windows.
  auto setup = [app, credentials = shell.credential_store()] {
    // A store that keeps secrets for the run only says so once, in every window.
    credentials->on_secrets_not_kept([app](std::string text) {
      app->emit(std::string(kSecretsNotKeptEvent), Json{{"message", std::move(text)}});
    });
    return setup_hook(*app, SetupInputs{system_settings_folder_candidates(), credentials});
  };
  Status ran = shell.run(context, ShellCallbacks{setup, *dispatcher, *app});
  if (!ran.ok()) fail(fmt::format("error while running the application: {}", ran.error()));
  std::fflush(stdout);
  std::fflush(stderr);
  // No clean-up of our own: every store has already written its files.
  std::_Exit(0);
}

}  // namespace kavrin::app
