// Import and export through DbManager on the MariaDB and PostgreSQL servers of
// scripts/services.sh, each against the server's own client in the same run:
//   a 100,000-row CSV import against `psql -c "\copy t FROM ..."` and
//   `mariadb -e "LOAD DATA LOCAL INFILE ..."`;
//   a CSV export of a 1,000,000-row x 10-column table against
//   `psql -c "\copy t TO ..."` and `mariadb -B -e "SELECT * FROM t"`.
// Row counts: KAVRIN_BENCH_IMPORT_ROWS, KAVRIN_BENCH_EXPORT_ROWS.

#include <filesystem>

#include "transfer_bench.hpp"

using namespace kavrin;
using namespace kavrin::bench;
namespace fs = std::filesystem;

namespace {

// Starts the server's own command line tool, one process per statement. The base ends with -c or
// -e, so the SQL added last becomes that option's value. Setup goes through run, which drops the
// seconds, and measured work through timed, which returns them.
struct Client {
  std::vector<std::string> base;  // the client's command line up to its SQL
  std::string run(const std::string& sql) const {
    std::vector<std::string> args = base;
    args.push_back(sql);
    run_quietly(args);
    return sql;
  }
  double timed(const std::string& sql) const {
    std::vector<std::string> args = base;
    args.push_back(sql);
    return run_quietly(args);
  }
};

// The peer's table, with columns in the order of the CSV's fields, because the load statements go
// by position. TEXT throughout spares the server any conversion.
constexpr const char* kTextColumns =
    "(id TEXT, customer_id TEXT, amount TEXT, name TEXT, email TEXT, quantity TEXT, discount TEXT, status TEXT,"
    " created_at TEXT, note TEXT)";

// Exports the table named big, which main creates under that name on both servers. The result
// carries the seconds and the peak memory, of which only the PostgreSQL part prints the latter.
Timed export_csv(DbManager& db, const std::string& id, const std::string& path) {
  ExportConfig e;
  e.connection_id = id;
  e.source_type = "table";
  e.source_name = "big";
  e.output_format = "csv";
  e.output_path = path;
  return timed([&] { return db.perform_export(e); });
}

// Best of three imports into a new table (ours) and into an empty one (peer).
bool compare_import(DbManager& db, const std::string& id, const Client& client, const std::string& csv,
                    const std::function<std::string(const std::string&)>& peer_load, const char* peer_name) {
  // Starts above any real time, so the first round always replaces it. The minimum is kept because
  // disturbances only ever add time: 2.1, 1.8 and 2.4 s count as 1.8.
  double ours = 1e9, peer = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Each round loads into tables with new names, so no import finds rows from an earlier one.
    // They stay until main drops the database.
    const std::string mine = fmt::format("ours{}", round), theirs = fmt::format("peer{}", round);
    Timed t = timed_import(db, csv_import(id, csv, mine));
    if (!t.ok) return false;
    ours = std::min(ours, t.seconds);
    // Made through run, so creating the table is not in the peer's time.
    client.run(fmt::format("CREATE TABLE {} {}", theirs, kTextColumns));
    peer = std::min(peer, client.timed(peer_load(theirs)));
  }
  // Only PostgreSQL has a target ratio; for other ids the line says that none is set.
  print_ratio(fmt::format("{} CSV import (best of 3)", id).c_str(), ours, peer_name, peer, id == "pg" ? "<= 5x" : "none set");
  return true;
}

}  // namespace

// Takes the servers in turn: create a database, fill the big table, connect, compare imports,
// compare exports, drop the database. Both servers import the same CSV file.
int main() {
  const long import_rows = std::atol(env_or("KAVRIN_BENCH_IMPORT_ROWS", "100000"));
  const long export_rows = std::atol(env_or("KAVRIN_BENCH_EXPORT_ROWS", "1000000"));
  const char* pg_host = std::getenv("KAVRIN_TEST_PG_HOST");
  const char* my_host = std::getenv("KAVRIN_TEST_MYSQL_HOST");
  // Both servers are required; with one missing nothing is measured. The exit code is 0, so a
  // script that runs the benchmarks sees a skip and not a failure.
  if (!pg_host || !my_host) {
    std::printf("bench_transfer_servers: no servers (run under scripts/services.sh); skipped\n");
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavrin-bench-servers-{}", ::getpid());
  fs::create_directories(dir);
  const std::string csv = (dir / "rows.csv").string();
  write_csv(csv, import_rows);
  std::printf("import: %ld x 10 columns of CSV; export: %ld x 10 columns\n", import_rows, export_rows);
  const std::string database = fmt::format("kvbench_transfer_{}", ::getpid());
  DbManager db;

  // ---- PostgreSQL
  const std::string pg_port = env_or("KAVRIN_TEST_PG_PORT", "5432"), pg_user = env_or("KAVRIN_TEST_PG_USER", "postgres");
  // Set before the first psql call, as psql takes the password from the environment it inherits.
  setenv("PGPASSWORD", env_or("KAVRIN_TEST_PG_PASSWORD", ""), 1);
  Client pg_admin{{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg_host, "-p", pg_port, "-U", pg_user, "-d", "postgres", "-c"}};
  Client psql{{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg_host, "-p", pg_port, "-U", pg_user, "-d", database, "-c"}};
  // The order is fixed: the psql client and db.connect both name this database, so it has to exist
  // first.
  pg_admin.run("CREATE DATABASE " + database);
  // Arrays start at 1, hence 1 + g % 3: row 1 is 'shipped', row 3 is 'open'. Dates run from the
  // 1st to the 28th of January. Every fourth note is NULL and the others hold a comma and double
  // quotes, so a CSV writer must quote and double them.
  psql.run(fmt::format(
      "CREATE TABLE big AS SELECT g AS id, g % 5000 AS customer_id, (g % 100000) / 100.0 AS amount,"
      " 'Customer ' || (g % 7919) AS name, 'user' || g || '@example.com' AS email, g % 17 AS quantity,"
      " (g % 30) / 100.0 AS discount, (ARRAY['open','shipped','closed'])[1 + g % 3] AS status,"
      " timestamp '2024-01-01 12:34:56' + (g % 28) * interval '1 day' AS created_at,"
      " CASE WHEN g % 4 = 0 THEN NULL ELSE 'n ' || g || ', \"q\"' END AS note FROM generate_series(1, {}) g",
      export_rows));
  auto connected = db.connect(ConnectionConfig{"pg", "pg", DbType::PostgreSQL, pg_host,
                                               static_cast<uint16_t>(std::stoi(pg_port)), pg_user,
                                               std::string(env_or("KAVRIN_TEST_PG_PASSWORD", "")), database});
  if (!connected.ok()) {
    std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
    return 1;
  }
  // Returning SQL from a function lets compare_import supply a new table name each round; the
  // captured csv lives on in main.
  if (!compare_import(db, "pg", psql, csv,
                      [&](const std::string& t) { return fmt::format("\\copy {} FROM '{}' CSV HEADER", t, csv); },
                      "psql \\copy FROM")) {
    return 1;
  }
  {
    double ours = 1e9, peer = 1e9;
    long peak = 0;
    for (int round = 0; round < 3; ++round) {
      Timed t = export_csv(db, "pg", (dir / "pg.csv").string());
      if (!t.ok) return 1;
      ours = std::min(ours, t.seconds);
      // The peak is the highest of the three rounds, while the times are the lowest.
      peak = std::max(peak, t.peak_kb);
      // \copy TO writes the file on the client's side, as our export does, so both times include
      // fetching the rows and writing them to disk.
      peer = std::min(peer, psql.timed(fmt::format("\\copy big TO '{}' CSV HEADER", (dir / "peer.csv").string())));
    }
    print_ratio("pg CSV export (best of 3)", ours, "psql \\copy TO", peer, "<= 1.5x");
    // The two figures have different units at first: the peak is in KiB and is divided by 1024,
    // the file size is in bytes and is divided by 1024 twice. Side by side they show whether
    // memory grows with the file.
    std::printf("pg CSV export peak memory added: %.1f MiB (file %.1f MiB)\n", static_cast<double>(peak) / 1024.0,
                static_cast<double>(fs::file_size(dir / "pg.csv")) / (1024.0 * 1024.0));
  }
  db.disconnect("pg");
  // Runs from the "postgres" database, because a session cannot drop the one it is connected to;
  // FORCE ends sessions still open there.
  pg_admin.run("DROP DATABASE " + database + " WITH (FORCE)");

  // ---- MariaDB
  const std::string my_port = env_or("KAVRIN_TEST_MYSQL_PORT", "3306"), my_user = env_or("KAVRIN_TEST_MYSQL_USER", "root");
  setenv("MYSQL_PWD", env_or("KAVRIN_TEST_MYSQL_PASSWORD", ""), 1);
  Client my_admin{{"mariadb", "--no-defaults", "--protocol=TCP", "-h", my_host, "-P", my_port, "-u", my_user, "-e"}};
  // -B prints plain tab-separated rows instead of a drawn table, which matters for the export
  // comparison. --local-infile=1 is needed for the import one.
  Client mariadb{{"mariadb", "--no-defaults", "--protocol=TCP", "--local-infile=1", "-h", my_host, "-P", my_port, "-u",
                  my_user, "-D", database, "-B", "-e"}};
  my_admin.run("CREATE DATABASE " + database + " CHARACTER SET utf8mb4");
  // The row count is part of the table's name here: seq_1_to_1000000 is a virtual table of
  // MariaDB's sequence engine. ELT counts from 1 as well, so the statuses fall on the same rows as
  // in PostgreSQL's table.
  mariadb.run(fmt::format(
      "CREATE TABLE big AS SELECT seq AS id, seq % 5000 AS customer_id, (seq % 100000) / 100.0 AS amount,"
      " CONCAT('Customer ', seq % 7919) AS name, CONCAT('user', seq, '@example.com') AS email, seq % 17 AS quantity,"
      " (seq % 30) / 100.0 AS discount, ELT(1 + seq % 3, 'open', 'shipped', 'closed') AS status,"
      " TIMESTAMP '2024-01-01 12:34:56' + INTERVAL (seq % 28) DAY AS created_at,"
      " IF(seq % 4 = 0, NULL, CONCAT('n ', seq, ', \"q\"')) AS note FROM seq_1_to_{}",
      export_rows));
  // Reuses the variable of the PostgreSQL connection, which was closed above.
  connected = db.connect(ConnectionConfig{"my", "my", DbType::MySQL, my_host, static_cast<uint16_t>(std::stoi(my_port)),
                                          my_user, std::string(env_or("KAVRIN_TEST_MYSQL_PASSWORD", "")), database});
  if (!connected.ok()) {
    std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
    return 1;
  }
  if (!compare_import(db, "my", mariadb, csv,
                      [&](const std::string& t) {
                        // OPTIONALLY ENCLOSED BY keeps commas within quoted fields, and IGNORE 1
                        // LINES skips the header that our import reads for its column names.
                        return fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {} FIELDS TERMINATED BY ',' "
                                           "OPTIONALLY ENCLOSED BY '\"' IGNORE 1 LINES",
                                           csv, t);
                      },
                      "mariadb LOAD DATA LOCAL INFILE")) {
    return 1;
  }
  {
    double ours = 1e9, peer = 1e9;
    for (int round = 0; round < 3; ++round) {
      Timed t = export_csv(db, "my", (dir / "my.csv").string());
      if (!t.ok) return 1;
      ours = std::min(ours, t.seconds);
      // The client prints the whole table rather than writing a CSV file, so this side has no file
      // to write, while ours includes writing my.csv.
      peer = std::min(peer, mariadb.timed("SELECT * FROM big"));
    }
    print_ratio("my CSV export (best of 3)", ours, "mariadb -B -e (to /dev/null)", peer, "<= 1.5x");
  }
  // Disconnects before the drop, so that our own session holds nothing in the database.
  db.disconnect("my");
  my_admin.run("DROP DATABASE " + database);
  fs::remove_all(dir);
  return 0;
}
