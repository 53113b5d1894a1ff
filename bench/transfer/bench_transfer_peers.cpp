// The transfers a user would otherwise do with another tool, each against that
// tool in the same run, rounds interleaved (ours, then the peer), the median
// ratio printed with its range:
//   a SQL export of a SQLite table against `sqlite3 <file> .dump` (goal <= 1.0x);
//   an XLSX export of that table against python3-xlsxwriter in constant-memory
//   mode (goal: ours >= 3x faster);
//   a cold first start of kavrin-headless to its first answer against a
//   `sqlite3 :memory: "SELECT 1"` one-liner;
//   under scripts/services.sh, a CSV import with 1 % bad rows (foreign-key and,
//   on MariaDB, unique breaks) against the clean file's import (goal <= 3x),
//   and the clean import against the server's own client loading that file.
// Sizes: KAVRIN_BENCH_EXPORT_ROWS (1,000,000 x 8 columns), KAVRIN_BENCH_DIRTY_ROWS
// (120,000), KAVRIN_BENCH_ROUNDS (3); KAVRIN_BENCH_ONLY picks sections by name
// (sql, xlsx, start, pg, my).

#include <poll.h>

#include <algorithm>
#include <filesystem>

#include "../common/headless_path.hpp"
#include "db/sqlite/sqlite_handle.hpp"
#include "transfer_bench.hpp"

using namespace kavrin;
using namespace kavrin::bench;
namespace fs = std::filesystem;

namespace {

// Never below 1, even for text that atoi reads as 0, because the medians and the range need at
// least one value.
int rounds() { return std::max(1, std::atoi(env_or("KAVRIN_BENCH_ROUNDS", "3"))); }

// A plain substring search: "sql,pg" picks those two sections, and an unset or empty variable
// picks them all. A new section's name should not be part of another's, or asking for one would
// run both.
bool wanted(const char* section) {
  const std::string only = env_or("KAVRIN_BENCH_ONLY", "");
  return only.empty() || only.find(section) != std::string::npos;
}

// Sorts its own copy. {5, 1, 3} gives 3; {1, 2, 4, 8} gives (2 + 4) / 2 = 3. An empty vector is
// not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Ours and the peer, one each per round; prints medians and the ratio's range.
struct Rounds {
  // Entry i of both vectors comes from the same round, so they must be filled in pairs. "Ours" is
  // simply the upper side of the ratio: compare_dirty puts the dirty import there and the clean
  // one under it.
  std::vector<double> ours, peer;
  // Divides round by round before taking the median, so each ratio compares two runs made close
  // together.
  void print(const char* what, const char* peer_name, const char* goal) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer[i]);
    std::printf("%s: ours %.3f s, %s %.3f s, ratio ours/peer %.2fx (range %.2f-%.2f, %zu rounds; goal %s)\n", what,
                median(ours), peer_name, median(peer), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), ratios.size(), goal);
    std::fflush(stdout);
  }
};

// Opens a connection of its own, creating the file if needed, and runs the whole script, which may
// hold several statements. Callers stop the benchmark on false.
bool sqlite_exec(const std::string& path, const std::string& sql) {
  auto conn = db::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn.ok()) return false;
  auto done = conn.value()->exec(sql);
  if (!done.ok()) std::fprintf(stderr, "sqlite: %s\n", done.error().c_str());
  return done.ok();
}

// Eight columns of the usual kinds: keys, counts, prices, names, e-mails, a
// note that is often empty.
bool fill_table(const std::string& path, long rows) {
  // The recursive query counts from 1 up to the row count, and even a count of 0 gives one row,
  // since the first SELECT has no condition. Row 4 has a NULL note; row 5 has the note n 5, 'q',
  // whose comma and quotes an exporter has to handle. Dividing by 7.0 gives prices with long
  // fractions. Journal and sync are off for speed, which costs crash protection that this
  // throwaway file can do without.
  return sqlite_exec(path, fmt::format(
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, name TEXT, email TEXT,"
      " quantity INTEGER, discount REAL, note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
      " INSERT INTO t SELECT i, i % 5000, (i % 100000) / 100.0, 'Customer ' || (i % 7919),"
      " 'user' || i || '@example.com', i % 17, (i % 30) / 100.0 + i / 7.0,"
      " CASE WHEN i % 4 = 0 THEN NULL ELSE 'n ' || i || ', ''q''' END FROM n;",
      rows));
}

// In constant-memory mode the library writes each row out as the next begins, so rows must come in
// order: the header in row 0, then the data counted from 1. None is skipped and leaves an empty
// cell.
constexpr const char* kXlsxPeer =
    "import sqlite3, sys, xlsxwriter\n"
    "db = sqlite3.connect(sys.argv[1])\n"
    "book = xlsxwriter.Workbook(sys.argv[2], {'constant_memory': True})\n"
    "sheet = book.add_worksheet()\n"
    "cur = db.execute('SELECT * FROM t')\n"
    "sheet.write_row(0, 0, [d[0] for d in cur.description])\n"
    "for r, row in enumerate(cur, 1):\n"
    "    for c, v in enumerate(row):\n"
    "        if v is not None: sheet.write(r, c, v)\n"
    "book.close()\n";

// The id serves as the display name too, and later calls find the connection by it.
bool connect_sqlite(DbManager& db, const std::string& id, const std::string& path) {
  auto connected = db.connect(ConnectionConfig{id, id, DbType::SQLite, path, 0, ""});
  if (!connected.ok()) std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
  return connected.ok();
}

// The config is filled in before the clock starts; only perform_export itself is timed. An
// existing path is reused from round to round by the callers.
Timed export_table(DbManager& db, const std::string& id, const std::string& table, const char* format,
                   const std::string& path) {
  ExportConfig e;
  e.connection_id = id;
  e.source_type = "table";
  e.source_name = table;
  e.output_format = format;
  e.output_path = path;
  return timed([&] { return db.perform_export(e); });
}

// ---- cold start ------------------------------------------------------------

// Seconds from spawning a fresh kavrin-headless (first start: empty HOME and
// XDG folders, its own copy so its settings go beside it) to the answer of its
// first command; negative on a failure.
double cold_start(const fs::path& dir, int round) {
  // Each round has its own folder, so nothing an earlier start left behind can make this one
  // warmer.
  const fs::path home = dir / fmt::format("start{}", round);
  for (const char* sub : {"home", "config", "data", "cache", "work"}) fs::create_directories(home / sub);
  const fs::path bin = home / "kavrin-headless";
  // Copied before the clock starts, so the time of copying is not part of the start.
  fs::copy_file(headless_binary(), bin);
  std::vector<std::string> env_text;
  // Passes on the environment except for what is set afresh below and for proxy settings such as
  // http_proxy= or HTTPS_PROXY=. Without the filter HOME would appear twice, and the child might
  // take the old one.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.find("_proxy=") != std::string_view::npos ||
        entry.find("_PROXY=") != std::string_view::npos)
      continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + (home / "home").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, so nothing may be added to that vector from
  // here on: a reallocation would leave them dangling. posix_spawn finds the end by the null
  // pointer.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, which is how its address and token
  // reach us. The working folder is a fresh one as well.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, (home / "work").c_str());
  std::string path = bin.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // Taken right before the spawn, so folders, copy and environment are left out and process
  // creation is counted.
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read would never report the end of the output if the
  // child exits early.
  close(out[1]);
  if (rc != 0) return -1;
  std::string text;
  char buf[512];
  // Reads until a whole line is there, as one read may bring only part of it. The 30 seconds apply
  // to each wait, not to the total. A timeout, an error or the end of output leaves the loop, and
  // the search below then decides whether enough arrived.
  while (text.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  double seconds = -1;
  const size_t at = text.find("KAVRIN_URL=http://127.0.0.1:");
  const size_t token_at = text.find("token=");
  if (at != std::string::npos && token_at != std::string::npos) {
    // 28 is the length of the text searched for above, so atoi starts at the first digit of the
    // port and stops at the first character that is no digit.
    const int port = std::atoi(text.c_str() + at + 28);
    // The token starts 6 characters after token_at, past "token=", and ends before the first &,
    // space or line end. For "token=abc&" the end lies 9 characters after token_at, and 9 - 6 = 3
    // are taken.
    const std::string token = text.substr(token_at + 6, text.find_first_of("&\r\n ", token_at) - token_at - 6);
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    // The request carries the token just read and an Origin naming the server's own address.
    httplib::Headers headers = {{"X-Kavrin-Token", token}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    auto res = client.Post("/ipc/get_stashed_export_info", headers, "{}", "application/json");
    // The clock stops only on a 200 answer. Anything else leaves seconds at -1, which makes main
    // give up.
    if (res && res->status == 200) seconds = seconds_since(start);
    else std::fprintf(stderr, "first command: %s\n", res ? res->body.c_str() : "no answer");
  }
  // Every path after a successful spawn comes through here. Waiting for the child leaves no zombie
  // and makes sure it is gone before its folder is removed.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  fs::remove_all(home);
  return seconds;
}

// ---- dirty imports -----------------------------------------------------------

struct Client {
  std::vector<std::string> base;  // the client's command line up to its SQL
  // Works on a copy of base, so one Client serves many statements. The SQL goes last, as the value
  // of the -c or -e that ends base.
  double run(const std::string& sql) const {
    std::vector<std::string> args = base;
    args.push_back(sql);
    return run_quietly(args);
  }
};

// The rows as CSV (code, parent_id, name): every hundredth row refused, by a
// parent that does not exist or, with `duplicates`, every other one of those
// by a code already used.
void write_dirty_csv(const std::string& path, long rows, bool dirty, bool duplicates) {
  std::ofstream out(path, std::ios::binary);
  out << "code,parent_id,name\n";
  for (long i = 1; i <= rows; ++i) {
    // Parents run from 1 to 1000 and match the ids main puts into the parent table; change one and
    // the other must follow, or clean rows are refused too.
    long code = i, parent = 1 + i % 1000;
    // Picks rows 50, 150, 250 and so on. With duplicates, row 50 takes code 49 from the line
    // before it, while row 150 gets parent 5150, which does not exist. The line before is never a
    // bad one itself, so its code is already in the table.
    if (dirty && i % 100 == 50) {
      if (duplicates && i % 200 == 50) code = i - 1;
      else parent = 5000 + i;
    }
    out << fmt::format("c{},{},name {}\n", code, parent, i);
  }
}

ImportConfig dirty_import(const std::string& connection, const std::string& path, const std::string& table) {
  ImportConfig c;
  c.connection_id = connection;
  c.file_path = path;
  c.target_table = table;
  c.has_header = true;
  // Maps the file's columns to table columns of the same name. The table's id is not among them
  // and is left to the server to generate.
  for (const char* column : {"code", "parent_id", "name"}) c.column_mappings[column] = column;
  return c;
}

// An import and the rows it refused.
double import_counting(DbManager& db, const ImportConfig& config, uint64_t& refused) {
  refused = 0;
  Timed t = timed([&] {
    // The callback's fourth number is the count of refused rows; each call overwrites the last, so
    // the final report stands once perform_import returns.
    return db.perform_import(config, [&](uint64_t, uint64_t, uint64_t, uint64_t e, const std::string&,
                                         std::vector<std::string>) { refused = e; });
  });
  // A failed import answers -1, which no real time can be. Refused rows alone are judged by the
  // caller through the count.
  return t.ok ? t.seconds : -1;
}

// Clean against dirty (each into a fresh copy of the table), and the clean
// file through the server's client. `create(t)` makes table t.
bool compare_dirty(DbManager& db, const std::string& id, const Client& client, const fs::path& dir, long rows,
                   bool duplicates, const std::function<void(const std::string&)>& create,
                   const std::function<std::string(const std::string&, const std::string&)>& client_load,
                   const char* client_name, const std::function<void(const std::string&)>& after_dirty) {
  // The connection id in the names keeps the PostgreSQL and MariaDB files apart in the shared
  // folder.
  const std::string clean = (dir / (id + "-clean.csv")).string(), dirty = (dir / (id + "-dirty.csv")).string();
  write_dirty_csv(clean, rows, false, duplicates);
  write_dirty_csv(dirty, rows, true, duplicates);
  Rounds vs_clean, vs_client;
  for (int round = 0; round < rounds(); ++round) {
    // New names each round, so that each import meets an empty table. They are not dropped one by
    // one; they go with the database at the end of the section. All three are created before any
    // timing.
    const std::string a = fmt::format("clean{}", round), b = fmt::format("dirty{}", round),
                      c = fmt::format("client{}", round);
    create(a);
    create(b);
    create(c);
    uint64_t refused_clean = 0, refused_dirty = 0;
    const double t_clean = import_counting(db, dirty_import(id, clean, a), refused_clean);
    const double t_dirty = import_counting(db, dirty_import(id, dirty, b), refused_dirty);
    // A time counts only if the import did the expected work: nothing refused from the clean file
    // and rows / 100 from the dirty one, so 1200 of 120000. This holds when the row count's
    // remainder by 100 is below 50, because the bad row of each hundred is its fiftieth.
    if (t_clean < 0 || t_dirty < 0 || refused_clean != 0 || refused_dirty != static_cast<uint64_t>(rows / 100)) {
      std::fprintf(stderr, "%s: clean refused %llu, dirty refused %llu (expected %ld)\n", id.c_str(),
                   static_cast<unsigned long long>(refused_clean), static_cast<unsigned long long>(refused_dirty),
                   rows / 100);
      return false;
    }
    const double t_client = client.run(client_load(c, clean));
    // The clean time is used twice: under the dirty time, where 1 s clean and 2.5 s dirty make
    // 2.50x, and over the client's time for the same file.
    vs_clean.ours.push_back(t_dirty);
    vs_clean.peer.push_back(t_clean);
    vs_client.ours.push_back(t_clean);
    vs_client.peer.push_back(t_client);
    // Called in the first round only, while the table still holds just what the dirty import left.
    if (round == 0) after_dirty(b);
  }
  vs_clean.print(fmt::format("{} CSV import of {} rows, 1 % refused", id, rows).c_str(), "the clean file's import",
                 "<= 3x");
  vs_client.print(fmt::format("{} CSV import of {} clean rows", id, rows).c_str(), client_name, "none set");
  return true;
}

}  // namespace

// Runs the chosen sections one after another. Each removes what it set up on its server before the
// next starts, and a failure ends the program with 1.
int main() {
  const long export_rows = std::atol(env_or("KAVRIN_BENCH_EXPORT_ROWS", "1000000"));
  const long dirty_rows = std::atol(env_or("KAVRIN_BENCH_DIRTY_ROWS", "120000"));
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavrin-bench-peers-{}", ::getpid());
  fs::create_directories(dir);
  DbManager db;

  const std::string table_file = (dir / "table.db").string();
  // Both export sections share one table, built once. The order matters: the table is filled
  // before DbManager connects to the file.
  if ((wanted("sql") || wanted("xlsx")) && (!fill_table(table_file, export_rows) || !connect_sqlite(db, "t", table_file)))
    return 1;

  // ---- SQL export from SQLite, against sqlite3 .dump.
  if (wanted("sql")) {
    Rounds r;
    const std::string out = (dir / "t.sql").string();
    for (int round = 0; round < rounds(); ++round) {
      Timed t = export_table(db, "t", "t", "sql", out);
      if (!t.ok) return 1;
      r.ours.push_back(t.seconds);
      // Dumps the same file that our export has just read, so both sides work on identical rows.
      r.peer.push_back(run_quietly({"sqlite3", table_file, ".dump"}));
    }
    // The file loads back whole.
    const std::string back = (dir / "back.db").string();
    if (!sqlite_exec(back, "CREATE TABLE t(id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, name TEXT,"
                           " email TEXT, quantity INTEGER, discount REAL, note TEXT)"))
      return 1;
    // sqlite3 carries out its arguments in turn, so BEGIN and COMMIT wrap the whole file in one
    // transaction and spare a commit for every INSERT. The check is not timed.
    run_quietly({"sqlite3", back, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", ".read " + out, "COMMIT"});
    // abs() of the smallest integer fails, and with it the benchmark, when a row differs.
    run_quietly({"sqlite3", back,
                 "ATTACH '" + table_file + "' AS a; SELECT CASE WHEN (SELECT count(*) FROM (SELECT * FROM t EXCEPT"
                 " SELECT * FROM a.t)) = 0 AND (SELECT count(*) FROM t) = (SELECT count(*) FROM a.t) THEN 1 ELSE"
                 " abs(-9223372036854775807 - 1) END"});
    r.print(fmt::format("SQL export from SQLite, {} rows x 8", export_rows).c_str(), "sqlite3 .dump", "<= 1.0x");
  }

  // ---- XLSX export, against python3-xlsxwriter in constant-memory mode.
  if (wanted("xlsx")) {
    Rounds r;
    for (int round = 0; round < rounds(); ++round) {
      Timed t = export_table(db, "t", "t", "excel", (dir / "t.xlsx").string());
      if (!t.ok) return 1;
      r.ours.push_back(t.seconds);
      // The peer reads the same SQLite file and writes its own workbook, so its time covers the
      // query as well as the sheet.
      r.peer.push_back(run_quietly({"/usr/bin/python3", "-c", kXlsxPeer, table_file, (dir / "peer.xlsx").string()}));
    }
    r.print(fmt::format("XLSX export, {} rows x 8", export_rows).c_str(), "python3-xlsxwriter constant_memory",
            "<= 0.33x");
  }
  // Must repeat the condition under which the connection was opened above.
  if (wanted("sql") || wanted("xlsx")) db.disconnect("t");

  // ---- Cold start, against a sqlite3 one-liner.
  if (wanted("start")) {
    Rounds r;
    // At least five rounds, whatever the setting, as single starts are short and vary more than
    // the long transfers.
    for (int round = 0; round < std::max(5, rounds()); ++round) {
      const double ours = cold_start(dir, round);
      if (ours < 0) return 1;
      r.ours.push_back(ours);
      // An in-memory database touches no file, so this is mostly the cost of starting a process.
      r.peer.push_back(run_quietly({"sqlite3", ":memory:", "SELECT 1"}));
    }
    r.print("cold first start to the first answer", "sqlite3 one-liner", "none set");
  }

  // ---- Dirty imports.
  const char* pg_host = std::getenv("KAVRIN_TEST_PG_HOST");
  const char* my_host = std::getenv("KAVRIN_TEST_MYSQL_HOST");
  const std::string database = fmt::format("kvbench_peers_{}", ::getpid());
  if (pg_host && wanted("pg")) {
    const std::string port = env_or("KAVRIN_TEST_PG_PORT", "5432"), user = env_or("KAVRIN_TEST_PG_USER", "postgres");
    setenv("PGPASSWORD", env_or("KAVRIN_TEST_PG_PASSWORD", ""), 1);
    // Two command lines are needed: this one stays in the "postgres" database to create and drop
    // the new one, the next works inside it and is usable only after the CREATE.
    Client admin{{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg_host, "-p", port, "-U", user, "-d", "postgres", "-c"}};
    Client psql{{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg_host, "-p", port, "-U", user, "-d", database, "-c"}};
    admin.run("CREATE DATABASE " + database);
    psql.run("CREATE TABLE parent(id INT PRIMARY KEY); INSERT INTO parent SELECT generate_series(1, 1000)");
    auto connected = db.connect(ConnectionConfig{"pg", "pg", DbType::PostgreSQL, pg_host,
                                                 static_cast<uint16_t>(std::stoi(port)), user,
                                                 std::string(env_or("KAVRIN_TEST_PG_PASSWORD", "")), database});
    // The comma operator prints the message and then makes 1 the returned value.
    if (!connected.ok()) return std::fprintf(stderr, "connect: %s\n", connected.error().c_str()), 1;
    // The result is kept rather than acted on at once, so that the connection is closed and the
    // database dropped even when the comparison failed.
    const bool ok = compare_dirty(
        db, "pg", psql, dir, dirty_rows, false,
        [&](const std::string& t) {
          // Only the foreign key can refuse a row here, as code has no unique constraint; that is
          // why this call passes false for duplicates.
          psql.run(fmt::format("CREATE TABLE {}(id SERIAL PRIMARY KEY, code TEXT, parent_id INT REFERENCES parent(id),"
                               " name TEXT)", t));
        },
        [](const std::string& t, const std::string& file) {
          // The column list leaves out id, so the three fields of the file match and the serial
          // fills the key.
          return fmt::format("\\copy {}(code, parent_id, name) FROM '{}' CSV HEADER", t, file);
        },
        "psql \\copy FROM", [](const std::string&) {});
    db.disconnect("pg");
    admin.run("DROP DATABASE " + database + " WITH (FORCE)");
    if (!ok) return 1;
  }
  if (my_host && wanted("my")) {
    const std::string port = env_or("KAVRIN_TEST_MYSQL_PORT", "3306"), user = env_or("KAVRIN_TEST_MYSQL_USER", "root");
    setenv("MYSQL_PWD", env_or("KAVRIN_TEST_MYSQL_PASSWORD", ""), 1);
    Client admin{{"mariadb", "--no-defaults", "--protocol=TCP", "-h", my_host, "-P", port, "-u", user, "-e"}};
    Client mariadb{{"mariadb", "--no-defaults", "--protocol=TCP", "--local-infile=1", "-h", my_host, "-P", port, "-u",
                    user, "-D", database, "-B", "-e"}};
    admin.run("CREATE DATABASE " + database + " CHARACTER SET utf8mb4");
    // seq_1_to_1000 is a virtual table of MariaDB's sequence engine that yields 1 to 1000. InnoDB
    // is named because foreign keys depend on the engine.
    mariadb.run("CREATE TABLE parent(id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO parent SELECT seq FROM seq_1_to_1000");
    auto connected = db.connect(ConnectionConfig{"my", "my", DbType::MySQL, my_host,
                                                 static_cast<uint16_t>(std::stoi(port)), user,
                                                 std::string(env_or("KAVRIN_TEST_MYSQL_PASSWORD", "")), database});
    if (!connected.ok()) return std::fprintf(stderr, "connect: %s\n", connected.error().c_str()), 1;
    const bool ok = compare_dirty(
        db, "my", mariadb, dir, dirty_rows, true,
        [&](const std::string& t) {
          // The unique code and the foreign key are the two rules the dirty file breaks in turn,
          // so duplicates is true for this server.
          mariadb.run(fmt::format("CREATE TABLE {}(id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(20) UNIQUE,"
                                  " parent_id INT, name TEXT, FOREIGN KEY (parent_id) REFERENCES parent(id))"
                                  " ENGINE=InnoDB", t));
        },
        [](const std::string& t, const std::string& file) {
          // No quoting clause is needed: the generated fields hold neither commas nor quotes.
          return fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {} FIELDS TERMINATED BY ',' IGNORE 1 LINES"
                             " (code, parent_id, name)", file, t);
        },
        "mariadb LOAD DATA LOCAL INFILE",
        [&](const std::string& t) {
          // The generated keys of a fresh table: 1 to the row count when no undone attempt used any.
          std::string command = "mariadb --no-defaults --protocol=TCP -N -h " + std::string(my_host) + " -P " + port +
                                " -u " + user + " -D " + database + " -e 'SELECT MIN(id), MAX(id), COUNT(*) FROM " + t +
                                "'";
          // -N leaves out the column names, so the first line read is the result itself. With
          // 120000 rows and 1200 refused, keys without gaps read 1, 118800, 118800. If the command
          // cannot be started, the line is left out and the benchmark goes on.
          if (FILE* p = popen(command.c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p)) std::printf("my dirty import's generated keys (min, max, rows): %s", line);
            pclose(p);
          }
        });
    // Closed before the drop, so no session of ours is still using the database.
    db.disconnect("my");
    admin.run("DROP DATABASE " + database);
    if (!ok) return 1;
  }
  fs::remove_all(dir);
  return 0;
}
