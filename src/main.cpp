// kavrin: the desktop application.

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "app/run.hpp"
#include "platform/shell/desktop_shell.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  kavrin::shell::DesktopOptions options;
  const char* trace = std::getenv("KAVRIN_TRACE");
  options.trace = trace != nullptr && std::string_view(trace) == "1";
  kavrin::shell::DesktopShell shell(options);
  return kavrin::app::run(shell);
}
