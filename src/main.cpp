// kavrin: the desktop application.

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "app/run.hpp"
#include "shell/desktop/desktop_shell.hpp"

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose other end has closed then fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  kavrin::shell::DesktopOptions options;
  auto on = [](const char* name) {
    const char* value = std::getenv(name);
    // Exactly "1" switches on; "true" or an empty value does not.
    return value != nullptr && std::string_view(value) == "1";
  };
  options.trace = on("KAVRIN_TRACE");
  options.gpu = on("KAVRIN_GPU");
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  kavrin::shell::DesktopShell shell(options);
  return kavrin::app::run(shell);
}
