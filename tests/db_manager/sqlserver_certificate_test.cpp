// A SQL Server connection's "Trust server certificate" switch (its sslMode),
// against the TDS test server over TLS with certificates made for the test
// by openssl: one signed by a CA of the test's own, one self-signed. Connect
// and the connection test both honour it; off, a certificate that does not
// validate is refused with a text that names the switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "db_manager/db_manager.hpp"
#include "support/app_fixture.hpp"
#include "support/tds_script.hpp"
#include "support/temp_dir.hpp"

using namespace kavrin;
using namespace kavrin::testing;

namespace {

// The files of one test run: ca.pem/ca.key, signed.pem/signed.key (by the CA)
// and self.pem/self.key, all for localhost and 127.0.0.1.
struct TestCertificates {
  TempDir dir;
  bool made = false;

  std::string path(const char* name) const { return (dir / name).string(); }

  TestCertificates() {
    const std::string d = dir.path().string();
    const std::string names = "-addext subjectAltName=DNS:localhost,IP:127.0.0.1";
    const std::string script =
        "set -e\nexec >/dev/null 2>&1\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Kavrin Test CA' -keyout ca.key -out ca.pem\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost " + names +
        " -keyout self.key -out self.pem\n"
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout signed.key -out signed.csr\n"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > signed.ext\n"
        "openssl x509 -req -in signed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signed.ext "
        "-out signed.pem\n";
    std::ofstream(dir / "make.sh") << script;
    made = std::system(("cd '" + d + "' && sh make.sh").c_str()) == 0;
  }
};

const TestCertificates& certificates() {
  static TestCertificates c;
  return c;
}

Json select_one_script() {
  return tds_script(Json::array({tds_rule(
      "SELECT 1 AS a", Json::array({tds_rows(Json::array({tds_column("a", "int4")}), Json::array({{1}}))}))}));
}

// The connection test as the dialog runs it: the command, with a manager of its own.
struct ConnectionTestCommand {
  AppFixture app;
  commands::CommandDispatcher dispatcher{std::make_shared<commands::CommandTable>(commands::build_command_table()),
                                         app.handle};

  Result<std::string> run(const ConnectionConfig& config) {
    auto reply = dispatcher.invoke("test_connection", Json{{"config", to_json_value(config)}});
    if (!reply.ok()) return make_error(reply.error());
    return reply.value();
  }
};

constexpr std::string_view kSwitchNamed = "Trust server certificate";

}  // namespace

TEST(SqlServerCertificate, TheTrustSwitchDecidesForBothCertificatesInConnectAndTest) {
  const auto& certs = certificates();
  ASSERT_TRUE(certs.made) << "openssl could not make the test certificates";
  struct Case {
    const char* what;
    const char* cert;
    const char* key;
  } cases[] = {{"a certificate signed by the test's CA", "signed.pem", "signed.key"},
               {"a self-signed certificate", "self.pem", "self.key"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TdsTestServer server(select_one_script(), certs.path(k.cert), certs.path(k.key));
    ASSERT_EQ(server.start_error(), "");
    ConnectionTestCommand test_command;
    ConnectionConfig c = tds_config(server);

    // Off (the default): neither is signed by an authority the system trusts.
    for (OptText mode : {OptText{}, OptText("")}) {
      c.ssl_mode = mode;
      DbManager m;
      auto refused = m.connect(c);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.error().find(kSwitchNamed), std::string::npos) << refused.error();
      EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
      EXPECT_FALSE(m.is_connected(c.id));
      auto tested = test_command.run(c);
      ASSERT_FALSE(tested.ok());
      EXPECT_EQ(tested.error(), refused.error());
    }

    // On: the certificate presented is accepted, by connect and by the test.
    c.ssl_mode = std::string(sqlserver::kTrustServerCertificateMode);
    DbManager m;
    auto version = m.connect(c);
    ASSERT_TRUE(version.ok()) << version.error();
    auto r = m.execute_query(c.id, "SELECT 1 AS a", {}, {}, {}, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->rows.row_json(0, r->columns), Json::parse(R"({"a":1})"));
    m.disconnect(c.id);
    auto tested = test_command.run(c);
    EXPECT_TRUE(tested.ok()) << tested.error();
  }
}

// With the switch off the certificate is validated for real: the CA-signed
// one connects once its CA is trusted, the self-signed one still does not.
TEST(SqlServerCertificate, OffTheCertificateIsValidatedAgainstTheTrustedAuthority) {
  const auto& certs = certificates();
  ASSERT_TRUE(certs.made) << "openssl could not make the test certificates";
  TdsTestServer signed_server(select_one_script(), certs.path("signed.pem"), certs.path("signed.key"));
  TdsTestServer self_server(select_one_script(), certs.path("self.pem"), certs.path("self.key"));
  ASSERT_EQ(signed_server.start_error(), "");
  ASSERT_EQ(self_server.start_error(), "");
  DbManager m;
  ConnectionConfig good = tds_config(signed_server);
  good.id = "signed";
  m.set_sqlserver_tls(good.id, sqlserver::TlsOptions{false, certs.path("ca.pem")});
  auto connected = m.connect(good);
  EXPECT_TRUE(connected.ok()) << connected.error();

  ConnectionConfig bad = tds_config(self_server);
  bad.id = "self";
  m.set_sqlserver_tls(bad.id, sqlserver::TlsOptions{false, certs.path("ca.pem")});
  auto refused = m.connect(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(kSwitchNamed), std::string::npos) << refused.error();
}
