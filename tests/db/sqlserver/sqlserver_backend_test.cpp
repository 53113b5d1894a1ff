// The SQL Server backend through FreeTDS against the project's TDS test server.
#include <gtest/gtest.h>

#include "db/sqlserver/sqlserver_database.hpp"
#include "fakes/tds_test_server.hpp"

using namespace kavrin;
using namespace kavrin::sqlserver;
using kavrin::testing::TdsTestServer;

namespace {

constexpr const char* kPassword = "Fake-pw-1";

Json base_script(Json rules = Json::array()) {
  return Json{{"user", "sa"},
              {"password", kPassword},
              {"databases", {"master", "shop", "we]ird"}},
              {"default_database", "master"},
              {"rules", std::move(rules)}};
}

ConnectionConfig config_for(const TdsTestServer& server, OptText database = {}) {
  ConnectionConfig c;
  c.db_type = DbType::SQLServer;
  c.host = "127.0.0.1";
  c.port = server.port();
  c.user = "sa";
  c.password = kPassword;
  c.database = std::move(database);
  return c;
}

TlsOptions trusted_ca() { return TlsOptions{false, TdsTestServer::certificate_path()}; }

std::shared_ptr<SqlServerDatabase> open(const TdsTestServer& server, OptText database = {}) {
  auto db = SqlServerDatabase::create(config_for(server, std::move(database)), trusted_ca());
  EXPECT_TRUE(db.ok()) << db.error();
  return db.ok() ? db.value() : nullptr;
}

}  // namespace

TEST(SqlServerBackend, LogsInOverTls) {
  TdsTestServer server(base_script());
  ASSERT_EQ(server.start_error(), "");
  auto db = open(server, "shop");
  ASSERT_TRUE(db);
  auto log = server.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["kind"], "login");
  EXPECT_EQ(log[0]["database"], "shop");
  EXPECT_EQ(log[0]["password_ok"], true);
  EXPECT_EQ(log[0]["tds_version"], "74000004");
  db->close();
}
