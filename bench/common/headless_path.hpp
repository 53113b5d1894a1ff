#pragma once
// The whole reply path of a query: kavrin-headless started beside the
// benchmark (its own copy in a private folder, like the headless tests), a
// connection opened through its /ipc transport, and each execute_query timed
// from the request to the last byte of the reply, with the peak resident
// memory the headless process added for it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <httplib.h>

#include "models/json_writer.hpp"

extern char** environ;

namespace kavrin::bench {

// kavrin-headless of the same build folder as the running benchmark.
inline std::filesystem::path headless_binary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavrin-headless";
}

// A field of /proc/<pid>/status, in kB.
inline long process_status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

struct HttpFigures {
  double seconds = 0;
  size_t body_bytes = 0;
  long peak_kb = 0;  // resident memory the server added during the call
};

class HeadlessCore {
 public:
  HeadlessCore() = default;
  HeadlessCore(const HeadlessCore&) = delete;
  HeadlessCore& operator=(const HeadlessCore&) = delete;
  ~HeadlessCore() { stop(); }

  // False (with the reason printed) when the binary is missing or does not start.
  bool start() {
    namespace fs = std::filesystem;
    const fs::path source = headless_binary();
    if (!fs::exists(source)) {
      std::fprintf(stderr, "no %s: build it first\n", source.c_str());
      return false;
    }
    dir_ = fs::temp_directory_path() / ("kavrin-bench-headless-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const char* sub : {"home", "config", "data", "cache", "work"}) fs::create_directories(dir_ / sub);
    // Its own copy: the core keeps its settings beside a writable executable's folder.
    const fs::path bin = dir_ / "kavrin-headless";
    fs::copy_file(source, bin);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("http_proxy=") ||
          entry.starts_with("HTTP_PROXY=") || entry.starts_with("all_proxy="))
        continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("HOME=" + (dir_ / "home").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env_text.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env_text.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Its output goes to a file (a pipe nobody drains would stall it).
    const fs::path log = dir_ / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, (dir_ / "work").c_str());
    std::string path = bin.string();
    char* argv[] = {path.data(), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      std::fprintf(stderr, "cannot start %s\n", path.c_str());
      return false;
    }
    // The first line: KAVRIN_URL=http://127.0.0.1:PORT/?token=...
    std::string text;
    for (int tries = 0; tries < 600 && text.find('\n') == std::string::npos; ++tries) {
      usleep(50'000);
      std::ifstream in(log);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t at = text.find("KAVRIN_URL=http://");
    const size_t colon = at == std::string::npos ? at : text.find(':', at + 18);
    const size_t token_at = text.find("token=", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || colon == std::string::npos || token_at == std::string::npos) {
      std::fprintf(stderr, "kavrin-headless did not print its address\n");
      return false;
    }
    port_ = std::atoi(text.c_str() + colon + 1);
    const size_t token_end = text.find_first_of("&\r\n ", token_at);
    token_ = text.substr(token_at + 6, token_end - token_at - 6);
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  pid_t pid() const { return pid_; }

  // One call; its body is read and counted, not kept. False when the transport
  // fails or the command answers an error (printed).
  bool call(const std::string& command, const Json& args, HttpFigures& figures) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(600, 0);
    client.set_keep_alive(false);
    httplib::Request req;
    req.method = "POST";
    req.path = "/ipc/" + command;
    // As the page's fetch asks.
    req.headers = {{"X-Kavrin-Token", token_},
                   {"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                   {"Accept-Encoding", "gzip, deflate, br"}};
    req.body = args.dump();
    req.set_header("Content-Type", "application/json");
    std::string head;  // the first bytes, to tell {"ok": from {"err":
    size_t bytes = 0;
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (head.size() < 512) head.append(data, std::min(n, 512 - head.size()));
      bytes += n;
      return true;
    };
    const long before_kb = process_status_kb(pid_, "VmRSS:");
    {
      std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
      clear << "5";
    }
    const auto start = std::chrono::steady_clock::now();
    auto res = client.send(req);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peak_kb = process_status_kb(pid_, "VmHWM:") - before_kb;
    figures.body_bytes = bytes;
    if (!res || res->status != 200 || !head.starts_with("{\"ok\":")) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), res ? head.c_str() : "no answer");
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string token_;
};

// Figures of the whole path, next to the same peer.
struct PathFigures {
  double best = 1e9;
  double best_peer = 1e9;
  size_t body_bytes = 0;
  long peak_kb = 0;
};

// Three rounds, interleaved with the peer, of execute_query over HTTP.
template <class Peer>
bool headless_best_of_three(HeadlessCore& core, const Json& query_args, Peer&& peer, PathFigures& f) {
  for (int round = 0; round < 3; ++round) {
    f.best_peer = std::min(f.best_peer, peer());
    HttpFigures one;
    if (!core.call("execute_query", query_args, one)) return false;
    f.best = std::min(f.best, one.seconds);
    f.body_bytes = one.body_bytes;
    f.peak_kb = std::max(f.peak_kb, one.peak_kb);
  }
  return true;
}

// Starts kavrin-headless, connects with `config` and measures `query_args`
// as above; false (printed) when any step fails.
template <class Peer>
bool measure_headless_path(const Json& config, const Json& query_args, Peer&& peer, PathFigures& f) {
  HeadlessCore core;
  HttpFigures connected;
  return core.start() && core.call("connect", {{"config", config}}, connected) &&
         headless_best_of_three(core, query_args, peer, f);
}

inline void print_path_figures(const PathFigures& f, const char* peer, const char* peer_name) {
  const double body_mb = static_cast<double>(f.body_bytes) / (1024.0 * 1024.0);
  const double peak_mb = static_cast<double>(f.peak_kb) / 1024.0;
  std::printf("whole path, kavrin-headless request to last byte: %.3f s (best of 3), reply %.1f MiB\n", f.best,
              body_mb);
  std::printf("%s > /dev/null: %.3f s (best of 3, interleaved)\n", peer, f.best_peer);
  std::printf("ratio whole path/%s: %.2fx (goal <= 1.3x)\n", peer_name, f.best / f.best_peer);
  std::printf("kavrin-headless peak memory added: %.1f MiB = %.2fx the reply (goal <= 2x)\n", peak_mb,
              peak_mb / body_mb);
}

}  // namespace kavrin::bench
