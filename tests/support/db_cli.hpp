#pragma once
// Reads a database through its own command-line client (mariadb, psql,
// sqlite3), so a test sees what the server stored, not what our code reads.
// Output is tab-separated, one line per row, without headers; a failing client
// fails the test and answers its output.

#include <cstdint>
#include <string>

namespace kavrin::testing {

std::string mariadb_cli(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                        const std::string& sql);
std::string psql_cli(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                     const std::string& database, const std::string& sql);
std::string sqlite3_cli(const std::string& path, const std::string& sql);

}  // namespace kavrin::testing
