// A 1,000,000-row x 10-column SELECT through SqliteDatabase::execute_query to
// its JSON reply, against the sqlite3 shell writing the same query as JSON to
// /dev/null. Prints the time ratio and our peak memory against the JSON size.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/headless_path.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "models/record_io.hpp"

// Fills a temporary database with computed rows, then runs one query in three rounds, each time
// first in a spawned sqlite3 shell and then in this process up to the finished JSON text. The
// child's peak memory comes from its exit accounting, our own from the kernel's high-water mark,
// which is reset before each query. A further comparison goes through the headless route, with the
// same shell run as its peer. The database file has to outlive all of these, so the directory is
// removed just before the figures are printed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kavrin::db::sqlite::Connection;
using Clock = std::chrono::steady_clock;

// Must agree with the literal 1000000 in the INSERT of make_database, or the row check in main
// ends the run.
constexpr int kRows = 1'000'000;
constexpr const char* kQuery = "SELECT * FROM t";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each column is computed from the counter i, so the contents repeat exactly between runs. Row 4
// gets amount 0.04, status 'shipped', day 05 and a NULL note. Journal and sync are off to speed up
// the fill, at the price of crash recovery, which a throwaway file can do without.
bool make_database(const std::string& path) {
  auto conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn.ok()) return false;
  auto& c = *conn.value();
  // Ten columns of the usual kinds: keys and counts, prices, names, codes, dates.
  auto made = c.exec(
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, name TEXT, email VARCHAR(80),"
      " quantity INTEGER, discount DOUBLE, status TEXT, created_at DATETIME, note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
      " INSERT INTO t SELECT i, i % 5000, (i % 100000) / 100.0, 'Customer ' || (i % 7919),"
      " 'user' || i || '@example.com', i % 17, (i % 30) / 100.0,"
      " CASE i % 3 WHEN 0 THEN 'open' WHEN 1 THEN 'shipped' ELSE 'closed' END,"
      " '2024-01-' || printf('%02d', 1 + i % 28) || ' 12:34:56', CASE WHEN i % 4 = 0 THEN NULL ELSE 'n' || i END"
      " FROM n;");
  return made.ok();
}

// Runs the shell; answers its wall time (seconds) and its peak RSS (KiB).
bool run_peer(const std::string& path, double& secs, long& peak_kib) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens /dev/null as descriptor 1 in the child, so the shell still formats the whole reply but
  // no reader or disk slows it down.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"sqlite3", "-json", path, kQuery};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto start = Clock::now();
  int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  struct rusage usage {};
  // Reaps the child and reports the usage of that process alone; Linux gives ru_maxrss in KiB.
  if (wait4(pid, &status, 0, &usage) < 0) return false;
  // The time spans process start, opening the file, the query and exit.
  secs = seconds_since(start);
  peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The key must include the colon and start the line. For "VmRSS:   1234 kB", strtol skips the
// blanks and stops at the unit, giving 1234; a missing key gives -1.
long read_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// Writing 5 lowers VmHWM to the current resident size; without it, an earlier and higher peak
// would be reported again. The stream delivers the write when it closes on return.
void reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kavrin-bench-sqlite-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "bench.db").string();
  if (!make_database(path)) {
    std::fprintf(stderr, "could not build the benchmark database\n");
    return 1;
  }
  auto opened = kavrin::db::sqlite::open_sqlite_database(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    return 1;
  }
  auto db = opened.value();

  // An odd count, so that index kRuns / 2 is the true median after sorting.
  constexpr int kRuns = 3;
  std::vector<double> ours, peers, queries;
  long peer_peak = 0;
  long our_peak = 0;
  size_t json_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    double peer_secs = 0;
    if (!run_peer(path, peer_secs, peer_peak)) {
      std::fprintf(stderr, "sqlite3 shell failed\n");
      return 1;
    }
    peers.push_back(peer_secs);

    // Taken before the query so that memory still held from setup or earlier rounds is not charged
    // to this one.
    const long base = read_status_kib("VmRSS:");
    reset_peak_memory();
    const auto start = Clock::now();
    {
      auto result = db->execute_query(kQuery, std::nullopt, std::nullopt, std::nullopt, {});
      if (!result.ok() || result->rows.size() != static_cast<size_t>(kRows)) {
        std::fprintf(stderr, "query failed: %s\n", result.ok() ? "row count" : result.error().c_str());
        return 1;
      }
      queries.push_back(seconds_since(start));
      // The result is still alive while the text is built, so the peak covers both together.
      std::string reply = kavrin::to_json_compact(result.value());
      json_bytes = reply.size();
    }
    // Read after the block ends, so our time also includes freeing the result and the reply.
    ours.push_back(seconds_since(start));
    // The high-water mark does not fall when memory is freed, so it can be read after the block.
    our_peak = read_status_kib("VmHWM:") - base;
  }
  db->close();

  // The same query through kavrin-headless, interleaved with the peer again.
  kavrin::bench::PathFigures route;
  // For this database type the file path travels in the host field.
  const kavrin::Json config = {{"id", "bench"}, {"name", "bench"}, {"dbType", "sqlite"},
                               {"host", path},  {"port", 0},       {"user", ""}};
  const bool routed = kavrin::bench::measure_headless_path(
      config, {{"id", "bench"}, {"query", kQuery}},
      [&] {
        double secs = 0;
        // The callback can only return seconds, so a failed shell ends the program here.
        if (!run_peer(path, secs, peer_peak)) std::exit(1);
        return secs;
      },
      route);
  // Comes before the check of routed so that a failed measurement leaves no directory behind
  // either.
  fs::remove_all(dir);
  if (!routed) return 1;

  // Each list is sorted on its own, so the medians may come from different rounds: 2.0, 1.5 and
  // 1.7 give 1.7.
  std::sort(ours.begin(), ours.end());
  std::sort(peers.begin(), peers.end());
  std::sort(queries.begin(), queries.end());
  const double our_median = ours[kRuns / 2];
  const double peer_median = peers[kRuns / 2];
  const double json_mib = static_cast<double>(json_bytes) / (1024.0 * 1024.0);
  std::printf("SELECT of %d rows x 10 columns to JSON (median of %d runs)\n", kRows, kRuns);
  std::printf("  kavrin execute_query + JSON reply : %.3f s\n", our_median);
  std::printf("    of which execute_query          : %.3f s\n", queries[kRuns / 2]);
  std::printf("  peer: sqlite3 -json > /dev/null   : %.3f s (peak RSS %.1f MiB)\n", peer_median,
              static_cast<double>(peer_peak) / 1024.0);
  std::printf("  time ratio kavrin/sqlite3         : %.2fx (goal <= 1.30x)\n", our_median / peer_median);
  std::printf("  JSON reply                        : %.1f MiB\n", json_mib);
  // KiB over 1024 matches the MiB of the reply, so a 300 MiB peak for a 200 MiB text prints 1.50x.
  // The goals are only printed and do not affect the exit status.
  std::printf("  kavrin peak memory above baseline : %.1f MiB = %.2fx the JSON text (goal <= 2x)\n",
              static_cast<double>(our_peak) / 1024.0, static_cast<double>(our_peak) / 1024.0 / json_mib);
  kavrin::bench::print_path_figures(route, "sqlite3 -json", "sqlite3");
  return 0;
}
