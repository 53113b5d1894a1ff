// A 1,000,000-row, 10-column table read through MySqlDatabase::execute_query to its compact JSON
// reply, next to `mariadb -B -e` of the same query into /dev/null, in the same run against the
// same server. Prints the time ratio and the peak memory of our side against the JSON text.
//
// Needs the server of scripts/services.sh:  scripts/services.sh build/bench_mysql_select [rows]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../common/bench_support.hpp"
#include "../common/headless_path.hpp"
#include "db/mysql/backend.hpp"
#include "models/record_io.hpp"

namespace {

using kavrin::bench::env_or;
using kavrin::mysql::MySqlConnectSettings;

// The client without option files; the password travels in MYSQL_PWD, not in argv.
double run_cli(const MySqlConnectSettings& s, const std::string& database, const std::string& sql) {
  return kavrin::bench::run_quietly({"mariadb", "--no-defaults", "-B", "-h", s.host, "-P", std::to_string(s.port),
                                     "-u", s.user, "-D", database, "-e", sql});
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = std::getenv("KAVRIN_TEST_MYSQL_HOST");
  if (!host) {
    std::printf("bench_mysql_select: no MariaDB server (run under scripts/services.sh); skipped\n");
    return 0;
  }
  const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  MySqlConnectSettings settings;
  settings.host = host;
  settings.port = static_cast<uint16_t>(std::atoi(env_or("KAVRIN_TEST_MYSQL_PORT", "3306")));
  settings.user = env_or("KAVRIN_TEST_MYSQL_USER", "root");
  settings.password = env_or("KAVRIN_TEST_MYSQL_PASSWORD", "");
  setenv("MYSQL_PWD", settings.password->c_str(), 1);
  const std::string database = "kavrin_bench";

  auto db = kavrin::mysql::open_mysql_database(settings);
  if (!db.ok()) {
    std::fprintf(stderr, "connect failed: %s\n", db.error().c_str());
    return 1;
  }
  // The database is made without a context (it does not exist yet), the table in it.
  const std::vector<std::pair<std::string, kavrin::OptText>> setup = {
      {"DROP DATABASE IF EXISTS " + database, std::nullopt},
      {"CREATE DATABASE " + database, std::nullopt},
      {"CREATE TABLE t (id INT PRIMARY KEY, doubled BIGINT, bucket INT, even TINYINT(1), ratio DOUBLE, "
       "name VARCHAR(20), hash CHAR(32), created DATETIME, day DATE, amount DECIMAL(10,2))",
       database},
      {"INSERT INTO t SELECT seq, seq * 2, seq % 1000, seq % 2 = 0, seq / 7, CONCAT('user_', seq), MD5(seq), "
       "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, DATE '2024-01-01' + INTERVAL (seq % 365) DAY, "
       "(seq * 31 % 100000) / 100 FROM seq_1_to_" + std::to_string(rows),
       database}};
  for (const auto& [statement, context] : setup) {
    auto done = (*db)->execute_query(statement, std::nullopt, context, std::nullopt, {});
    if (!done.ok()) {
      std::fprintf(stderr, "setup failed: %s\n", done.error().c_str());
      return 1;
    }
  }
  const std::string sql = "SELECT * FROM t";

  kavrin::bench::ReplyFigures figures;
  const bool measured = kavrin::bench::best_of_three(
      [&] { return (*db)->execute_query(sql, std::nullopt, database, std::nullopt, {}); },
      [&] { return run_cli(settings, database, sql); }, figures);
  // The same query through kavrin-headless, interleaved with the peer again.
  kavrin::bench::PathFigures path;
  const kavrin::Json config = {{"id", "bench"},   {"name", "bench"},         {"dbType", "mySQL"},
                               {"host", settings.host}, {"port", settings.port}, {"user", settings.user},
                               {"password", *settings.password}, {"database", database}};
  const bool path_measured =
      measured && kavrin::bench::measure_headless_path(config, {{"id", "bench"}, {"query", sql}, {"database", database}},
                                                       [&] { return run_cli(settings, database, sql); }, path);
  (void)(*db)->execute_query("DROP DATABASE " + database, std::nullopt, std::nullopt, std::nullopt, {});
  (*db)->close();
  if (!measured || !path_measured) return 1;
  kavrin::bench::print_figures(figures, rows, "mariadb -B -e", "mariadb");
  kavrin::bench::print_path_figures(path, "mariadb -B -e", "mariadb");
  return 0;
}
