/*
 * Starts a child process with an edited copy of the environment and collects what it prints
 * through one pipe. The parent reads the pipe to its end first and waits for the exit status after
 * that. run_own_tests uses the same path to start the current test program again with a filter.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace kavrin::testing {

CommandOutcome run_command(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env_changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Changed names are left out here and added below if they have a value, so no variable appears
    // twice.
    if (!env_changes.count(name)) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env_changes)
    if (value) env.push_back(name + "=" + *value);

  // These arrays point into the strings of argv and env, so env must be complete by now: growing
  // it later could move the strings. The null at the end of each array marks its end for
  // posix_spawnp.
  std::vector<char*> argv_c, env_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  int fds[2];
  // Close-on-exec, so a command started meanwhile on another thread holds no end of this pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // The duplicates on stdout and stderr do not inherit close-on-exec, so they stay open in the
  // command while the pipe's original ends close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  CommandOutcome outcome;
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) {
    ::close(fds[0]);
    outcome.output = std::string("could not start ") + argv[0] + ": " + std::strerror(rc);
    return outcome;
  }
  char buf[4096];
  // Reading comes before waitpid because a child that fills the pipe blocks until someone empties
  // it. The loop ends once no process holds the write end, which is why the parent closed its own
  // copy above.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal keeps the default exit code of -1.
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

std::string self_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

CommandOutcome run_own_tests(const std::string& filter, std::vector<std::string> prefix,
                             std::map<std::string, std::optional<std::string>> env_changes) {
  env_changes["GTEST_TOTAL_SHARDS"] = std::nullopt;
  env_changes["GTEST_SHARD_INDEX"] = std::nullopt;
  // The prefix comes first, so a wrapper command given there receives this executable and its
  // filter as arguments.
  prefix.push_back(self_executable());
  prefix.push_back("--gtest_filter=" + filter);
  return run_command(prefix, env_changes);
}

}  // namespace kavrin::testing
