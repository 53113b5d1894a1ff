// A 1,000,000-row, 10-column SELECT through PostgreSqlDatabase::execute_query to its compact JSON
// reply, next to `psql -At -c` of the same query into /dev/null, in the same run against the same
// server. Prints the time ratio and the peak memory of our side against the size of the JSON text.
//
// Needs the server of scripts/services.sh:  scripts/services.sh build/bench_postgres_select [rows]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/bench_support.hpp"
#include "../common/headless_path.hpp"
#include "db/postgres/postgres_database.hpp"
#include "models/record_io.hpp"

namespace {

using kavrin::bench::env_or;
using kavrin::db::postgres::open_postgres_database;
using kavrin::db::postgres::PgSettings;

double run_psql(const PgSettings& s, const std::string& sql) {
  return kavrin::bench::run_quietly(
      {"psql", "-X", "-At", "-h", s.host, "-p", std::to_string(s.port), "-U", s.user, "-d", "postgres", "-c", sql});
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = std::getenv("KAVRIN_TEST_PG_HOST");
  if (!host) {
    std::printf("bench_postgres_select: no PostgreSQL server (run under scripts/services.sh); skipped\n");
    return 0;
  }
  const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  PgSettings settings{host, static_cast<uint16_t>(std::atoi(env_or("KAVRIN_TEST_PG_PORT", "5432"))),
                      env_or("KAVRIN_TEST_PG_USER", "postgres"), env_or("KAVRIN_TEST_PG_PASSWORD", ""), "postgres"};
  setenv("PGPASSWORD", settings.password->c_str(), 1);

  const std::string sql =
      "SELECT g AS id, g * 2 AS doubled, g % 1000 AS bucket, g % 2 = 0 AS even, g::float8 / 7 AS ratio, "
      "'user_' || g AS name, md5(g::text) AS hash, "
      "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS created, "
      "date '2024-01-01' + (g % 365) AS day, (g * 31 % 100000)::numeric / 100 AS amount "
      "FROM generate_series(1, " + std::to_string(rows) + ") g";

  auto db = open_postgres_database(settings);
  if (!db.ok()) {
    std::fprintf(stderr, "connect failed: %s\n", db.error().c_str());
    return 1;
  }

  kavrin::bench::ReplyFigures figures;
  const bool measured = kavrin::bench::best_of_three(
      [&] { return (*db)->execute_query(sql, std::nullopt, std::nullopt, std::nullopt, {}); },
      [&] { return run_psql(settings, sql); }, figures);
  (*db)->close();
  // The same query through kavrin-headless, interleaved with the peer again.
  kavrin::bench::PathFigures path;
  const kavrin::Json config = {{"id", "bench"},   {"name", "bench"},         {"dbType", "postgreSQL"},
                               {"host", settings.host}, {"port", settings.port}, {"user", settings.user},
                               {"password", *settings.password}, {"database", "postgres"}};
  const bool path_measured =
      measured && kavrin::bench::measure_headless_path(config, {{"id", "bench"}, {"query", sql}},
                                                       [&] { return run_psql(settings, sql); }, path);
  if (!measured || !path_measured) return 1;
  kavrin::bench::print_figures(figures, rows, "psql -At -c", "psql");
  kavrin::bench::print_path_figures(path, "psql -At -c", "psql");
  return 0;
}
