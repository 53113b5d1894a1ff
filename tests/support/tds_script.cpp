/*
 * Puts together the JSON that scripts the fake SQL Server, and opens real client connections to
 * it. Columns and rows make a result, results go into a rule, and rules go into the script that
 * the server is given. The script and the connection settings share the user and password, so a
 * change to one must be made in both. After a test has run its statements, tds_batches shows which
 * SQL text arrived.
 */
#include "support/tds_script.hpp"

#include <gtest/gtest.h>

namespace kavrin::testing {

Json tds_script(Json rules) {
  // The bracket in the last database name has to be doubled when it is quoted, as in [we]]ird].
  return Json{{"user", "sa"},
              {"password", kTdsPassword},
              {"databases", {"master", "shop", "we]ird"}},
              {"default_database", "master"},
              {"rules", std::move(rules)}};
}

Json tds_rule(std::string sql, Json results, double delay) {
  Json r{{"sql", std::move(sql)}, {"results", std::move(results)}};
  // A zero or negative delay leaves the key out altogether.
  if (delay > 0) r["delay"] = delay;
  return r;
}

Json tds_prefix_rule(std::string prefix, Json results) {
  return Json{{"prefix", std::move(prefix)}, {"results", std::move(results)}};
}

Json tds_column(const char* name, const char* type, Json extra) {
  Json c{{"name", name}, {"type", type}};
  // Extra keys are copied last, so an extra "type" would replace the one given above.
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

Json tds_rows(Json columns, Json rows) { return Json{{"columns", std::move(columns)}, {"rows", std::move(rows)}}; }

Json tds_count(int n) { return Json{{"count", n}}; }

Json tds_error(std::string text, int number) { return Json{{"error", std::move(text)}, {"number", number}}; }

Json tds_name_rows(const std::vector<std::string>& names) {
  Json rows = Json::array();
  for (const auto& n : names) rows.push_back(Json::array({n}));
  // For the names a and b the rows are [["a"],["b"]]: one inner array per row, even with a single
  // column.
  return tds_rows(Json::array({tds_column("COLUMN_NAME", "nvarchar", {{"size", 256}})}), rows);
}

ConnectionConfig tds_config(const TdsTestServer& server, OptText database) {
  ConnectionConfig c;
  c.id = "mssql";
  c.name = "SQL Server";
  c.db_type = DbType::SQLServer;
  c.host = "127.0.0.1";
  c.port = server.port();
  c.user = "sa";
  c.password = kTdsPassword;
  c.database = std::move(database);
  return c;
}

sqlserver::TlsOptions tds_trusted_ca() { return sqlserver::TlsOptions{false, TdsTestServer::certificate_path()}; }

std::shared_ptr<sqlserver::SqlServerDatabase> tds_open(const TdsTestServer& server, OptText database) {
  // A failed connection records a test failure but does not stop the test; the caller gets a null
  // pointer and must check it before use.
  auto db = sqlserver::SqlServerDatabase::create(tds_config(server, std::move(database)), tds_trusted_ca());
  EXPECT_TRUE(db.ok()) << db.error();
  return db.ok() ? db.value() : nullptr;
}

std::vector<std::string> tds_batches(const TdsTestServer& server) {
  std::vector<std::string> out;
  for (auto& r : server.requests())
    if (r["kind"] == "batch") out.push_back(r["sql"].get<std::string>());
  return out;
}

}  // namespace kavrin::testing
