#pragma once
// Servers that do not answer, for the time-limit tests: a loopback listener
// that accepts connections in the kernel and never reads or writes, and a
// proxy process in front of a real server that can be frozen with SIGSTOP.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kavrin::testing {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class FreezableProxy {
 public:
  FreezableProxy(const std::string& host, uint16_t port);
  ~FreezableProxy();  // thaws and ends the proxy
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;
  uint16_t port() const { return port_; }
  void freeze();  // SIGSTOP
  void thaw();    // SIGCONT
  // Ends the proxy: the kernel closes both sides of every link it carried,
  // as when a server's port goes away mid-statement.
  void cut();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kavrin::testing
