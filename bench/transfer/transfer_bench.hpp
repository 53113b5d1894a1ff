#pragma once
// Shared by the import and export benchmarks: a CSV file of typical rows, a
// DbManager import or export timed with the peak memory it added, and the
// figures printed next to a peer's.

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "../common/bench_support.hpp"
#include "db_manager/db_manager.hpp"

namespace kavrin::bench {

// Ten columns of the usual kinds (keys, counts, prices, names, e-mails, codes,
// dates, a text with commas and quotes, an often empty note), header first.
inline void write_csv(const std::string& path, long rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,customer_id,amount,name,email,quantity,discount,status,created_at,note\n";
  std::string line;
  for (long i = 1; i <= rows; ++i) {
    line = fmt::format("{},{},{:.2f},Customer {},user{}@example.com,{},{:.2f},{},2024-01-{:02d} 12:34:56,{}\n", i,
                       i % 5000, static_cast<double>(i % 100000) / 100.0, i % 7919, i, i % 17,
                       static_cast<double>(i % 30) / 100.0, i % 3 == 0 ? "open" : i % 3 == 1 ? "shipped" : "closed",
                       1 + i % 28, i % 4 == 0 ? std::string() : fmt::format("\"n {}, \"\"q\"\"\"", i));
    out << line;
  }
}

inline const char* kCsvColumns[] = {"id",       "customer_id", "amount", "name",       "email",
                                    "quantity", "discount",    "status", "created_at", "note"};

inline ImportConfig csv_import(const std::string& connection, const std::string& path, const std::string& table) {
  ImportConfig c;
  c.connection_id = connection;
  c.file_path = path;
  c.target_table = table;
  c.has_header = true;
  for (const char* column : kCsvColumns) c.column_mappings[column] = column;
  return c;
}

struct Timed {
  double seconds = 0;
  long peak_kb = 0;  // resident memory added at the peak
  bool ok = false;
};

template <class F>
Timed timed(F&& work) {
  Timed t;
  const long before = status_kb("VmRSS:");
  reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  auto status = work();
  t.seconds = seconds_since(start);
  t.peak_kb = status_kb("VmHWM:") - before;
  t.ok = status.ok();
  if (!t.ok) std::fprintf(stderr, "failed: %s\n", status.error().c_str());
  return t;
}

// An import through DbManager; fails the benchmark on an error or a refused row.
inline Timed timed_import(DbManager& db, const ImportConfig& config) {
  uint64_t errors = 0;
  std::string first_error;
  Timed t = timed([&] {
    return db.perform_import(config, [&](uint64_t, uint64_t, uint64_t, uint64_t e, const std::string&,
                                         std::vector<std::string> log) {
      if (e > errors && first_error.empty()) {
        for (const auto& l : log) {
          if (l.rfind("Row ", 0) == 0) first_error = l;
        }
      }
      errors = e;
    });
  });
  if (errors > 0) {
    std::fprintf(stderr, "%llu rows refused, e.g. %s\n", static_cast<unsigned long long>(errors), first_error.c_str());
    t.ok = false;
  }
  return t;
}

inline void print_ratio(const char* what, double ours, const char* peer, double theirs, const char* goal) {
  std::printf("%s: ours %.3f s, %s %.3f s, ratio ours/peer %.2fx (goal %s)\n", what, ours, peer, theirs,
              ours / theirs, goal);
}

}  // namespace kavrin::bench
