/*
 * Forks a child that puts limits on itself before it execs the program, while the parent reads its
 * output through a pipe. run_limited_child first polls the pipe until it closes, the deadline
 * passes or the sink refuses, then either kills the child or waits for its exit. Each path after a
 * successful fork ends with a waitpid on the child, and the result goes into a ChildEnd that
 * describe() turns into words.
 */
#include "platform/process/limited_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>


extern char** environ;

namespace kavrin::process {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

using Clock = std::chrono::steady_clock;

// Between fork and exec only async-signal-safe calls: the parent has threads.
[[noreturn]] void become_child(int out_fd, const char* program, char* const* argv, const ChildLimits& limits) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  // dup2 gives the copies without the close-on-exec flag, so they survive the exec although the
  // pipe was made with O_CLOEXEC.
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(126);
  // Our descriptors (databases, sockets, other children's pipes) stay ours.
  ::close_range(3, ~0U, 0);
  auto limit = [](int resource, rlim_t soft, rlim_t hard) {
    rlimit r{soft, hard};
    return ::setrlimit(resource, &r) == 0;
  };
  // Processor time: SIGXCPU at the limit, the kill a little later.
  const auto cpu = static_cast<rlim_t>(limits.cpu_time.count());
  const auto files = static_cast<rlim_t>(limits.open_files);
  // Limits set here carry over the exec. With 60 seconds, the soft limit is 60 and the hard one
  // 62; the zero for RLIMIT_CORE prevents core files.
  bool limited = limit(RLIMIT_CPU, cpu, cpu + 2) && limit(RLIMIT_NOFILE, files, files) && limit(RLIMIT_CORE, 0, 0);
  if (kLimitAddressSpace) {
    const auto memory = static_cast<rlim_t>(limits.memory_bytes);
    limited = limited && limit(RLIMIT_AS, memory, memory);
  }
  // Running without a limit is not an option, so a failed setrlimit ends the child before the
  // program starts.
  if (!limited) ::_exit(126);
  // Its own process group, so the kill at a deadline reaches anything it starts.
  ::setpgid(0, 0);
  ::execve(program, argv, environ);
  ::_exit(127);
}

// Signals the group and then the process itself, since the child may not have reached setpgid yet
// and its group would not exist. The pid stays reserved until the waitpid below, so it cannot
// belong to another process here.
void kill_and_reap(pid_t pid, int& status) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string ChildEnd::describe(const ChildLimits& limits) const {
  switch (how) {
    case How::kExited:
      // 127 is the status become_child uses when execve returns.
      if (code == 127) return "its reader program could not be started";
      return fmt::format("the reader exited with status {}", code);
    case How::kSignalled:
      if (code == SIGXCPU) return fmt::format("the reader used more than {} seconds of processor time",
                                              limits.cpu_time.count());
      return fmt::format("the reader was ended by signal {} ({})", code, strsignal(code));
    case How::kTimedOut:
      // Milliseconds are shown as seconds without trailing zeros: 90000 gives 90 and 1500 gives
      // 1.5.
      return fmt::format("the reader took longer than {:g} seconds", static_cast<double>(limits.wall_time.count()) / 1000);
    case How::kStopped: return "the reader was stopped";
  }
  return "the reader failed";
}

Result<ChildEnd> run_limited_child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const ChildLimits& limits, const OutputSink& sink) {
  if (::access(program.c_str(), X_OK) != 0) {
    return make_error(fmt::format("the reader program {} is missing", program.string()));
  }
  // The argument array is built before the fork because the child may not allocate memory.
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(fmt::format("the reader could not be started: {}", std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, as the close calls may overwrite errno.
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return make_error(fmt::format("the reader could not be started: {}", std::strerror(err)));
  }
  if (pid == 0) become_child(fds[1], program_text.c_str(), argv.data(), limits);
  ::close(fds[1]);

  const auto deadline = Clock::now() + limits.wall_time;
  ChildEnd end;
  bool finished_output = false;
  char buffer[65536];
  while (!finished_output) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      end.how = ChildEnd::How::kTimedOut;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps a long deadline within poll's int. A
    // timeout or an interrupting signal returns to the deadline check above.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno != EINTR) {
      end.how = ChildEnd::How::kStopped;
      break;
    }
    if (rc <= 0) continue;
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      finished_output = true;
    } else if (n == 0) {
      finished_output = true;
    } else if (!sink(std::string_view(buffer, static_cast<size_t>(n)))) {
      end.how = ChildEnd::How::kStopped;
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Output that did not finish means the loop has already set `how` to a timeout or a stop, so the
  // status from the kill is not looked at.
  if (!finished_output) {
    kill_and_reap(pid, status);
    return end;
  }
  // Output closed: the child is ending; still bounded by the deadline.
  for (;;) {
    // waitpid has no timeout, so the exit is polled every 2 ms; a child that closes its output but
    // keeps running is still caught by the deadline.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      kill_and_reap(pid, status);
      end.how = ChildEnd::How::kTimedOut;
      return end;
    }
    ::usleep(2000);
  }
  if (WIFSIGNALED(status)) {
    end.how = ChildEnd::How::kSignalled;
    end.code = WTERMSIG(status);
  } else {
    end.how = ChildEnd::How::kExited;
    end.code = WEXITSTATUS(status);
  }
  return end;
}

std::filesystem::path sibling_program(std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the link, the bare name is returned with no directory.
  if (ec) return std::filesystem::path(name);
  return self.parent_path() / name;
}

}  // namespace kavrin::process
