#pragma once
// Building blocks of TDS test-server scripts, and the matching connection
// settings, shared by the SQL Server tests.

#include <memory>
#include <string>
#include <vector>

#include "db/sqlserver/sqlserver_database.hpp"
#include "fakes/tds_test_server.hpp"

namespace kavrin::testing {

inline constexpr const char* kTdsPassword = "Fake-pw-1";

// User "sa", databases master (the login's default), shop and we]ird.
Json tds_script(Json rules = Json::array());
// A rule answering the statement exactly, or every statement that starts with
// `prefix` (prefix_rule); `delay` seconds before the answer, cut short by attention.
Json tds_rule(std::string sql, Json results, double delay = 0);
Json tds_prefix_rule(std::string prefix, Json results);

Json tds_column(const char* name, const char* type, Json extra = Json::object());
Json tds_rows(Json columns, Json rows);
Json tds_count(int n);
Json tds_error(std::string text, int number = 50000);
// One nvarchar column COLUMN_NAME holding the names, as the key and column lookups answer.
Json tds_name_rows(const std::vector<std::string>& names);

ConnectionConfig tds_config(const TdsTestServer& server, OptText database = {});
// Validates the certificate against the test server's own.
sqlserver::TlsOptions tds_trusted_ca();
std::shared_ptr<sqlserver::SqlServerDatabase> tds_open(const TdsTestServer& server, OptText database = {});

// The SQL batches the server received, in order.
std::vector<std::string> tds_batches(const TdsTestServer& server);

}  // namespace kavrin::testing
