/*
 * Each function runs its SQL in a client process of its own and passes the outcome through one
 * shared check. A non-zero exit is recorded as a non-fatal test failure, with the SQL and the
 * client's output, and the output is still returned.
 */
#include "support/db_cli.hpp"

#include <gtest/gtest.h>

#include "support/subprocess.hpp"

namespace kavrin::testing {

namespace {

std::string checked(const CommandOutcome& outcome, const std::string& sql) {
  EXPECT_EQ(outcome.exit_code, 0) << sql << "\n" << outcome.output;
  return outcome.output;
}

}  // namespace

std::string mariadb_cli(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                        const std::string& sql) {
  // The password goes through the environment, never the command line.
  return checked(run_command({"mariadb", "--no-defaults", "--protocol=TCP", "-h", host, "-P", std::to_string(port),
                              "-u", user, "-N", "-B", "-e", sql},
                             {{"MYSQL_PWD", password}}),
                 sql);
}

std::string psql_cli(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                     const std::string& database, const std::string& sql) {
  // -X keeps a psqlrc from altering the output, and ON_ERROR_STOP lets an SQL error reach the exit
  // code that checked() tests.
  return checked(run_command({"psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", host, "-p",
                              std::to_string(port), "-U", user, "-d", database, "-c", sql},
                             {{"PGPASSWORD", password}}),
                 sql);
}

std::string sqlite3_cli(const std::string& path, const std::string& sql) {
  // -bail stops at the first error instead of running the rest.
  return checked(run_command({"sqlite3", "-bail", "-separator", "\t", path, sql}), sql);
}

}  // namespace kavrin::testing
