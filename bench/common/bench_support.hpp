#pragma once
// Helpers shared by the benchmarks: the environment, this process's memory
// figures from /proc, wall-clock seconds, and a peer program run quietly.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "models/record_io.hpp"

extern char** environ;

namespace kavrin::bench {

inline const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:"), in kB.
inline long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Resets VmHWM to the current resident size.
inline void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program with an argument list (no shell), its output going to
// /dev/null; answers its wall-clock seconds. A peer that cannot start or
// fails ends the benchmark.
inline double run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return t;
}

// Figures of a backend's query read to its JSON reply, next to a peer.
struct ReplyFigures {
  double best = 1e9;        // query + JSON reply, best round
  double best_query = 0;    // the query's share of that round
  double best_peer = 1e9;   // the peer, best round
  size_t json_bytes = 0;
  long peak_kb = 0;         // resident memory above the round's start
};

// Three rounds, each one run of `peer` (answering its seconds) and one of
// `query` (answering a Result<QueryResult>) turned into its compact JSON.
// False, with the error printed, when the query fails.
template <class Query, class Peer>
bool best_of_three(Query&& query, Peer&& peer, ReplyFigures& f) {
  for (int round = 0; round < 3; ++round) {
    f.best_peer = std::min(f.best_peer, peer());
    const long before_kb = status_kb("VmRSS:");
    reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    auto result = query();
    if (!result.ok()) {
      std::fprintf(stderr, "query failed: %s\n", result.error().c_str());
      return false;
    }
    const double query_s = seconds_since(start);
    std::string json = to_json_compact(*result);
    const double t = seconds_since(start);
    if (t < f.best) {
      f.best = t;
      f.best_query = query_s;
    }
    f.json_bytes = json.size();
    f.peak_kb = std::max(f.peak_kb, status_kb("VmHWM:") - before_kb);
  }
  return true;
}

// `peer` names the peer's command line as printed, e.g. "psql -At -c".
inline void print_figures(const ReplyFigures& f, long rows, const char* peer, const char* peer_name) {
  const double json_mb = static_cast<double>(f.json_bytes) / (1024.0 * 1024.0);
  const double peak_mb = static_cast<double>(f.peak_kb) / 1024.0;
  std::printf("rows: %ld x 10 columns, JSON text %.1f MiB\n", rows, json_mb);
  std::printf("execute_query + JSON reply: %.3f s (best of 3; %.3f s of it execute_query)\n", f.best, f.best_query);
  std::printf("%s > /dev/null: %.3f s (best of 3)\n", peer, f.best_peer);
  std::printf("ratio ours/%s: %.2fx (goal <= 1.3x)\n", peer_name, f.best / f.best_peer);
  std::printf("peak memory added: %.1f MiB = %.2fx the JSON text (goal <= 2x)\n", peak_mb, peak_mb / json_mb);
}

}  // namespace kavrin::bench
