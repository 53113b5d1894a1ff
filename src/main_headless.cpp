// kavrin-headless: the core behind the loopback HTTP transport.
//   kavrin-headless [--port N]

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/run.hpp"
#include "shell/headless/headless_shell.hpp"

int main(int argc, char** argv) {
  kavrin::http_transport::HeadlessOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        std::fprintf(stderr, "invalid port: %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<uint16_t>(port);
    } else {
      std::fprintf(stderr, "usage: kavrin-headless [--port N]\n");
      return 2;
    }
  }
  // A page that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  kavrin::http_transport::HeadlessShell shell(options);
  return kavrin::app::run(shell);
}
