// CSV and XLSX imports through DbManager::perform_import into SQLite,
// PostgreSQL and MariaDB, each against the database's own loader on the same
// file in the same run, rounds interleaved (ours, then the peer):
//   CSV:  `sqlite3 .import --csv`, `psql \copy FROM`, `mariadb LOAD DATA LOCAL INFILE`;
//   XLSX (Kavrin's own export of the same rows): openpyxl's read-only reader
//   turning the sheet into CSV, plus the same loader.
// The servers are those of scripts/services.sh; without them only SQLite runs.
// Sizes: KAVRIN_BENCH_IMPORT_SIZES (default "100000,1000000"); rounds:
// KAVRIN_BENCH_ROUNDS (default 3); formats: KAVRIN_BENCH_FORMATS ("csv,xlsx").
// Prints per case the median ratio ours/peer and its range, both medians, and
// our peak added memory.

#include <filesystem>
#include <functional>
#include <sstream>

#include "transfer_bench.hpp"

using namespace kavrin;
using namespace kavrin::bench;
namespace fs = std::filesystem;

namespace {

// Lists the ten columns in the order the loaders need: neither peer's load statement names
// columns, so the CSV's fields land here by position. Being TEXT throughout, the table asks the
// server for no number or date conversion. Only the PostgreSQL and MariaDB peers use it; sqlite3's
// .import makes its own table.
constexpr const char* kTextColumns =
    "(id TEXT, customer_id TEXT, amount TEXT, name TEXT, email TEXT, quantity TEXT, discount TEXT, status TEXT,"
    " created_at TEXT, note TEXT)";

// The peer's reading half: openpyxl in read-only mode, rows out as CSV.
constexpr const char* kReadXlsx =
    "import csv, sys, openpyxl\n"
    "book = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
    "with open(sys.argv[2], 'w', newline='') as f:\n"
    "    w = csv.writer(f)\n"
    "    for row in book.active.iter_rows(values_only=True):\n"
    "        w.writerow(['' if v is None else v for v in row])\n";

// Splits at commas and drops empty parts, so "csv,,xlsx" gives two entries and "" gives none.
// Spaces are kept, so " xlsx" is not the "xlsx" that main compares with.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// One database under test. The round loop in main knows a database only through this struct, so
// another one needs just one more entry in the vector and no change to the loop.
struct Backend {
  std::string id;           // the DbManager connection
  std::string peer_name;
  // Loads a CSV file into a new or empty table; answers its seconds.
  std::function<double(const std::string& csv, const std::string& table)> peer_load;
  // Drops a table in the database that DbManager writes to. It must accept a name that is not
  // there: SQLite's peer loads into a file of its own, so the peer's table never exists here.
  std::function<void(const std::string& table)> drop;
};

// The three vectors grow together, one entry a round. The ratio is kept per round because the
// median of ratios is not the ratio of medians: ours 1, 2, 3 against peer 4, 1, 2 gives 0.25, 2
// and 1.5, median 1.5, while both medians are 2.
struct Figures {
  std::vector<double> ours, peer, ratio;
  long peak_kb = 0;
};

// Takes a copy, so sorting leaves the caller's round order alone. {3, 1, 2} gives 2 and {4, 1, 3,
// 2} gives 2.5. The vector must not be empty, which main's minimum of one round ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Needs at least one ratio, since the iterators for the lowest and highest are dereferenced
// unchecked.
void print(const std::string& what, const Figures& f, const char* goal) {
  const auto [low, high] = std::minmax_element(f.ratio.begin(), f.ratio.end());
  std::printf("%s: ours %.3f s, %s %.3f s (medians of %zu), ratio ours/peer %.2fx (%.2f-%.2f), peak added %.1f MiB (goal %s)\n",
              what.c_str(), median(f.ours), "peer", median(f.peer), f.ratio.size(), median(f.ratio), *low, *high,
              static_cast<double>(f.peak_kb) / 1024.0, goal);
  // A large case can run long, so its line is pushed out at once even when stdout is a pipe or a
  // file.
  std::fflush(stdout);
}

// Appends the SQL as one last argument. The base must therefore end with the option that takes it,
// -c for psql and -e for mariadb.
std::vector<std::string> client(std::initializer_list<std::string> base, const std::string& sql) {
  std::vector<std::string> args(base);
  args.push_back(sql);
  return args;
}

}  // namespace

int main() {
  const auto sizes = split(env_or("KAVRIN_BENCH_IMPORT_SIZES", "100000,1000000"));
  // atoi answers 0 for text that is no number, and the floor of 1 turns that into one round, so
  // the medians have a value to work on.
  const int rounds = std::max(1, std::atoi(env_or("KAVRIN_BENCH_ROUNDS", "3")));
  const auto formats = split(env_or("KAVRIN_BENCH_FORMATS", "csv,xlsx"));
  // The process id keeps two runs at the same time out of each other's files; the database name
  // further down does the same on the servers.
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavrin-bench-import-{}", ::getpid());
  fs::create_directories(dir);
  DbManager db;
  std::vector<Backend> backends;

  // ---- SQLite: our file and a fresh one per peer round.
  const std::string sqlite_file = (dir / "ours.db").string();
  // Leaves an empty file for the connection to open; SQLite takes a file of zero length as an
  // empty database.
  std::ofstream(sqlite_file).flush();
  // For SQLite the file path goes where the servers' configs have the host, and the port is 0.
  if (auto c = db.connect(ConnectionConfig{"sqlite", "sqlite", DbType::SQLite, sqlite_file, 0, ""}); !c.ok()) {
    std::fprintf(stderr, "connect: %s\n", c.error().c_str());
    return 1;
  }
  backends.push_back(Backend{
      "sqlite", "sqlite3 .import --csv",
      [&](const std::string& csv, const std::string& table) {
        const std::string file = (dir / (table + ".db")).string();
        const double t = run_quietly({"sqlite3", file, ".import --csv " + csv + " " + table});
        fs::remove(file);
        return t;
      },
      [&](const std::string& table) { run_quietly({"sqlite3", sqlite_file, "DROP TABLE IF EXISTS " + table}); }});

  const char* pg_host = std::getenv("KAVRIN_TEST_PG_HOST");
  const char* my_host = std::getenv("KAVRIN_TEST_MYSQL_HOST");
  const std::string database = fmt::format("kvbench_import_{}", ::getpid());
  const std::string pg_port = env_or("KAVRIN_TEST_PG_PORT", "5432"), pg_user = env_or("KAVRIN_TEST_PG_USER", "postgres");
  const std::string my_port = env_or("KAVRIN_TEST_MYSQL_PORT", "3306"), my_user = env_or("KAVRIN_TEST_MYSQL_USER", "root");
  if (pg_host) {
    // psql reads the password from this variable, which child processes inherit, so it stays off
    // the command line.
    setenv("PGPASSWORD", env_or("KAVRIN_TEST_PG_PASSWORD", ""), 1);
    // Connects to the "postgres" database because the new one does not exist yet. This has to come
    // before db.connect, which opens the new one. -X keeps a user's psqlrc from changing the
    // session.
    run_quietly({"psql", "-X", "-q", "-h", pg_host, "-p", pg_port, "-U", pg_user, "-d", "postgres", "-c",
                 "CREATE DATABASE " + database});
    auto c = db.connect(ConnectionConfig{"pg", "pg", DbType::PostgreSQL, pg_host, static_cast<uint16_t>(std::stoi(pg_port)),
                                         pg_user, std::string(env_or("KAVRIN_TEST_PG_PASSWORD", "")), database});
    if (!c.ok()) {
      std::fprintf(stderr, "connect: %s\n", c.error().c_str());
      return 1;
    }
    // Captures by value: the backend's functions hold copies of this lambda and are called long
    // after this block has ended.
    auto psql = [=](const std::string& sql) {
      return client({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg_host, "-p", pg_port, "-U", pg_user, "-d",
                     database, "-c"},
                    sql);
    };
    backends.push_back(Backend{
        "pg", "psql \\copy FROM",
        [=](const std::string& csv, const std::string& table) {
          // The table is made in a separate call whose seconds are discarded; only the copy's time
          // is returned.
          run_quietly(psql(fmt::format("CREATE TABLE {} {}", table, kTextColumns)));
          // \copy makes psql read the file on this side and send it, so the server needs no access
          // to it. HEADER skips the line of column names.
          return run_quietly(psql(fmt::format("\\copy {} FROM '{}' CSV HEADER", table, csv)));
        },
        [=](const std::string& table) { run_quietly(psql("DROP TABLE IF EXISTS " + table)); }});
  }
  if (my_host) {
    setenv("MYSQL_PWD", env_or("KAVRIN_TEST_MYSQL_PASSWORD", ""), 1);
    // --no-defaults keeps local option files out of the run, and --protocol=TCP stops the client
    // from using a Unix socket when the host is localhost.
    run_quietly({"mariadb", "--no-defaults", "--protocol=TCP", "-h", my_host, "-P", my_port, "-u", my_user, "-e",
                 "CREATE DATABASE " + database + " CHARACTER SET utf8mb4"});
    auto c = db.connect(ConnectionConfig{"my", "my", DbType::MySQL, my_host, static_cast<uint16_t>(std::stoi(my_port)),
                                         my_user, std::string(env_or("KAVRIN_TEST_MYSQL_PASSWORD", "")), database});
    if (!c.ok()) {
      std::fprintf(stderr, "connect: %s\n", c.error().c_str());
      return 1;
    }
    // --local-infile=1 lets the client send a local file, which LOAD DATA LOCAL needs. The lambda
    // copies its captures because it outlives this block.
    auto mariadb = [=](const std::string& sql) {
      return client({"mariadb", "--no-defaults", "--protocol=TCP", "--local-infile=1", "-h", my_host, "-P", my_port,
                     "-u", my_user, "-D", database, "-e"},
                    sql);
    };
    backends.push_back(Backend{
        "my", "mariadb LOAD DATA LOCAL INFILE",
        [=](const std::string& csv, const std::string& table) {
          run_quietly(mariadb(fmt::format("CREATE TABLE {} {}", table, kTextColumns)));
          // The ENCLOSED BY clause keeps a comma inside quotes from splitting a field, and IGNORE
          // 1 LINES passes over the header.
          return run_quietly(mariadb(fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {} FIELDS TERMINATED BY ',' "
                                                 "OPTIONALLY ENCLOSED BY '\"' IGNORE 1 LINES",
                                                 csv, table)));
        },
        [=](const std::string& table) { run_quietly(mariadb("DROP TABLE IF EXISTS " + table)); }});
  }

  for (const auto& size : sizes) {
    const long rows = std::atol(size.c_str());
    const std::string csv = (dir / fmt::format("rows{}.csv", rows)).string();
    write_csv(csv, rows);
    std::string xlsx;
    // Builds the sheet once per size, before any timed round and only if xlsx is asked for;
    // otherwise the path stays empty and the cleanup below skips it.
    for (const auto& format : formats) {
      if (format != "xlsx") continue;
      // The sheet is our own export of the CSV's rows: text cells, as the CSV holds them.
      xlsx = (dir / fmt::format("rows{}.xlsx", rows)).string();
      if (!timed_import(db, csv_import("sqlite", csv, "sheet_source")).ok) return 1;
      ExportConfig e;
      e.connection_id = "sqlite";
      e.source_type = "table";
      e.source_name = "sheet_source";
      e.output_format = "excel";
      e.output_path = xlsx;
      if (auto written = db.perform_export(e); !written.ok()) {
        std::fprintf(stderr, "export: %s\n", written.error().c_str());
        return 1;
      }
      // The first backend is always SQLite, as it is added before either server. Dropping the
      // table lets the next size use the same name.
      backends.front().drop("sheet_source");
    }
    std::printf("---- %ld rows x 10 columns (CSV %.1f MiB)\n", rows,
                static_cast<double>(fs::file_size(csv)) / (1024.0 * 1024.0));
    for (const auto& format : formats) {
      const bool sheet = format == "xlsx";
      // Runs parallel to backends, by index, and starts afresh for each format so that CSV and
      // XLSX times never mix.
      std::vector<Figures> figures(backends.size());
      for (int round = 0; round < rounds; ++round) {
        // The peer's reading half is the same for every loader: measured once a round.
        double read_seconds = 0;
        const std::string sheet_csv = (dir / "from_sheet.csv").string();
        if (sheet) read_seconds = run_quietly({"/usr/bin/python3", "-c", kReadXlsx, xlsx, sheet_csv});
        // The backends run inside the round, not the rounds inside a backend, so a slow spell of
        // the machine is spread over the databases.
        for (size_t b = 0; b < backends.size(); ++b) {
          const Backend& backend = backends[b];
          const std::string mine = fmt::format("ours_{}_{}", format, round), theirs = fmt::format("peer_{}_{}", format, round);
          Timed t = timed_import(db, csv_import(backend.id, sheet ? xlsx : csv, mine));
          if (!t.ok) return 1;
          // For CSV the reading part is 0. For a sheet that takes 4 s to read and 1.5 s to load,
          // the peer counts 5.5 s, and 6.6 s of ours makes 1.20x.
          const double peer = read_seconds + backend.peer_load(sheet ? sheet_csv : csv, theirs);
          backend.drop(mine);
          backend.drop(theirs);
          figures[b].ours.push_back(t.seconds);
          figures[b].peer.push_back(peer);
          figures[b].ratio.push_back(t.seconds / peer);
          // Memory is reported as the worst round, unlike the times, which are medians.
          figures[b].peak_kb = std::max(figures[b].peak_kb, t.peak_kb);
        }
        // In a CSV round this file was never written; fs::remove then just answers false.
        fs::remove(sheet_csv);
      }
      for (size_t b = 0; b < backends.size(); ++b) {
        const std::string peer = sheet ? "openpyxl read-only + " + backends[b].peer_name : backends[b].peer_name;
        print(fmt::format("{} {} import, {} rows, against {}", backends[b].id, format, rows, peer), figures[b],
              sheet ? "<= 1.5x" : "<= 1.2x");
      }
    }
    // Inputs go before the next size is written, so the disk holds those of one size at a time.
    fs::remove(csv);
    if (!xlsx.empty()) fs::remove(xlsx);
  }

  db.disconnect("sqlite");
  // Our own connection closes first, then the drop runs from the "postgres" database, since
  // PostgreSQL refuses to drop the one a session is in. FORCE ends sessions that are still open
  // there.
  if (pg_host) {
    db.disconnect("pg");
    run_quietly({"psql", "-X", "-q", "-h", pg_host, "-p", pg_port, "-U", pg_user, "-d", "postgres", "-c",
                 "DROP DATABASE " + database + " WITH (FORCE)"});
  }
  if (my_host) {
    db.disconnect("my");
    run_quietly({"mariadb", "--no-defaults", "--protocol=TCP", "-h", my_host, "-P", my_port, "-u", my_user, "-e",
                 "DROP DATABASE " + database});
  }
  fs::remove_all(dir);
  return 0;
}
