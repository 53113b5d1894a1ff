/*
 * Gives tests a port whose peer stays silent: either a listening socket nobody accepts from, or a
 * forked Python proxy that signals stop and resume. A constructor that fails leaves port() at 0.
 * The signalling methods share the proxy's pid and do nothing without one.
 */
#include "support/frozen_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace kavrin::testing {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

FreezableProxy::FreezableProxy(const std::string& host, uint16_t port) {
  const std::string script = (std::filesystem::path(__FILE__).parent_path().parent_path() / "fakes" /
                              "tcp_proxy.py").string();
  int out[2];
  if (::pipe(out) != 0) return;
  const std::string target_port = std::to_string(port);
  pid_ = ::fork();
  // The child asks to be killed when its parent dies. If fork fails, pid_ is -1 and the read below
  // meets end of file.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", script.c_str(), host.c_str(), target_port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // A server that fails closes the pipe at once; the long wait is for a busy
  // machine, where starting Python can take many seconds.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // "PORT 40213\n" gives 40213, as stoi stops at the newline; any other start leaves port_ at 0.
  if (line.rfind("PORT ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

FreezableProxy::~FreezableProxy() { cut(); }

void FreezableProxy::cut() {
  // Makes a second cut, such as the destructor's, harmless: kill(-1) would signal every process
  // the user may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void FreezableProxy::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void FreezableProxy::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace kavrin::testing
