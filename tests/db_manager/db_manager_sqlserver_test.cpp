// Connecting to SQL Server through the manager, against the TDS test server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db_manager/db_manager.hpp"
#include "support/tds_script.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using namespace std::chrono_literals;

// Connects DbManager to an in-process TDS server that answers from a script, so certificate
// checks, login failures and cancellation run without a real SQL Server. Each script rule pairs a
// statement text with its result, and the server records the requests it gets, which the tests
// read back. TLS choices are handed to the manager by connection id before connect, and a
// connection without one gets the strict check.
TEST(SqlServerDbManager, CertificateIsValidatedUnlessTheConnectionTrustsIt) {
  TdsTestServer server(tds_script(Json::array({tds_rule(
      "SELECT 1 AS a", Json::array({tds_rows(Json::array({tds_column("a", "int4")}), Json::array({{1}}))}))})));
  ASSERT_EQ(server.start_error(), "");
  DbManager m;
  ConnectionConfig c = tds_config(server);

  // No choice made: the self-signed certificate is checked against the
  // system's authorities and refused; nothing is stored.
  auto refused = m.connect(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find(kTdsPassword), std::string::npos);
  EXPECT_FALSE(m.is_connected(c.id));

  struct Case {
    const char* what;
    sqlserver::TlsOptions tls;
  };
  const Case cases[] = {{"validated against the server's own CA", tds_trusted_ca()},
                        {"accepted as presented, as the user chose", sqlserver::TlsOptions{true, ""}}};
  for (const auto& k : cases) {
    // The choice is stored under the id and is not part of the config, so it has to be set before
    // connect. The second pass replaces the choice of the first.
    m.set_sqlserver_tls(c.id, k.tls);
    auto version = m.connect(c);
    ASSERT_TRUE(version.ok()) << k.what << ": " << version.error();
    EXPECT_EQ(*version, "Unknown");
    ASSERT_TRUE(m.is_connected(c.id));
    EXPECT_EQ(m.kind_of(c.id), DbType::SQLServer);
    auto r = m.execute_query(c.id, "SELECT 1 AS a", {}, {}, {}, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->rows.row_json(0, r->columns), Json::parse(R"({"a":1})"));
    m.disconnect(c.id);
    EXPECT_FALSE(m.is_connected(c.id));
  }

  // The choice belongs to that connection only.
  ConnectionConfig other = c;
  // Host, port and login stay the same and only the id differs, so the refusal shows that no
  // choice was found for "other".
  other.id = "other";
  EXPECT_FALSE(m.connect(other).ok());
}

TEST(SqlServerDbManager, ConnectFailuresAndAStatementCancelledOnTheServer) {
  TdsTestServer server(tds_script(Json::array({
      tds_rule("WAITFOR DELAY '00:00:30'", Json::array(), 30),
      tds_rule("SELECT 1 AS a", Json::array({tds_rows(Json::array({tds_column("a", "int4")}), Json::array({{1}}))})),
  })));
  ASSERT_EQ(server.start_error(), "");
  DbManager m;

  ConnectionConfig nowhere = tds_config(server);
  nowhere.id = "nowhere";
  // The top-level domain "invalid" is reserved and never resolves. The attempt ends before any TLS
  // handshake, so this id needs no TLS choice.
  nowhere.host = "no-such-host.invalid";
  EXPECT_EQ(m.connect(nowhere).error(), "could not resolve to any address");

  ConnectionConfig wrong = tds_config(server);
  wrong.id = "wrong";
  wrong.password = "not-the-password";
  // Trusting the test CA gets the attempt past the certificate check. Without it the certificate
  // would be refused first and the login error never seen.
  m.set_sqlserver_tls(wrong.id, tds_trusted_ca());
  auto denied = m.connect(wrong);
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().find("Login failed for user 'sa'."), std::string::npos) << denied.error();
  EXPECT_FALSE(m.is_connected(wrong.id));

  ConnectionConfig c = tds_config(server, "shop");
  m.set_sqlserver_tls(c.id, tds_trusted_ca());
  ASSERT_TRUE(m.connect(c).ok());
  auto call = std::async(std::launch::async,
                         [&] { return m.execute_query(c.id, "WAITFOR DELAY '00:00:30'", {}, {}, {}, "wait"); });
  // Cancelled once the statement is on the server.
  auto sent = [&] {
    for (const auto& b : tds_batches(server))
      if (b == "WAITFOR DELAY '00:00:30'") return true;
    return false;
  };
  // Waits up to 500 times 10 ms, five seconds in all, for the batch to show up in the server's
  // record.
  for (int i = 0; i < 500 && !sent(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent());
  // One call is enough, with no polling: a batch the server has received belongs to a statement
  // the manager already knows.
  ASSERT_TRUE(m.cancel_query("wait"));
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get().error(), "Query cancelled by user");

  // The server got an attention for the statement, and the connection serves
  // the next statement long before the 30 seconds are over.
  auto start = std::chrono::steady_clock::now();
  auto next = m.execute_query(c.id, "SELECT 1 AS a", {}, {}, {}, {});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  bool attention = false;
  // An attention is the TDS message with which a client asks the server to stop the running batch.
  // Finding one shows that the cancel reached the server and did not just release the caller.
  for (const auto& r : server.requests()) attention = attention || r["kind"] == "attention";
  EXPECT_TRUE(attention);
  m.disconnect(c.id);
}
