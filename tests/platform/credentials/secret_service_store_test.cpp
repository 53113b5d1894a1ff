// The Secret Service store against a real GNOME Keyring in a private D-Bus
// session (scripts/with-test-keyring.sh), and with no session bus at all.
// The outer tests start this same executable inside those environments; the
// inner suites run only there.
#include "source_dir.hpp"
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/credentials/secret_service_store.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "workspace/config_manager.hpp"

using namespace kavrin;
using kavrin::testing::run_command;
using kavrin::testing::slurp;
using kavrin::testing::spit;
using kavrin::testing::TempDir;

namespace {

// An unset variable matches no value, so the inner suites skip in an ordinary run. The null test
// has to come first, because a string_view must not be built from a null pointer.
bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == value;
}

// The shell's own lookup decides: `command -v` exits with 0 when it finds the name on the PATH.
// The name goes into the command line unquoted, so pass plain program names.
bool have_program(const char* name) {
  return run_command({"sh", "-c", std::string("command -v ") + name}).exit_code == 0;
}

// Runs the inner suite in a child.
void run_inner(std::vector<std::string> prefix, const std::string& suite,
               std::map<std::string, std::optional<std::string>> env) {
  // Full stacks at allocation, so the suppression can match below GLib.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The caller's options stay in front and ours follows after the separator, so a flag given twice
  // ends with our value. An unset variable gives just ":fast_unwind_on_malloc=0".
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":fast_unwind_on_malloc=0";
  // Unlike the line above, nothing from the caller's own LSAN_OPTIONS is carried over.
  env["LSAN_OPTIONS"] = "suppressions=" KAVRIN_SOURCE_DIR "/tests/support/lsan_secret_service.supp";
  auto outcome = kavrin::testing::run_own_tests(suite + ".*", std::move(prefix), std::move(env));
  // An exit code of 0 is not enough, since GoogleTest also exits with 0 when it skipped every
  // test. The search for SKIPPED below catches an inner suite that did not get its
  // KAVRIN_KEYRING_SESSION value and so checked nothing.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("[  PASSED  ]"), std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find("[  SKIPPED ]"), std::string::npos) << outcome.output;
}

// Tests vary just the id and the password. A nullopt password is a connection without one, which
// is not the same as an empty password.
ConnectionConfig conn(std::string id, OptText password) {
  ConnectionConfig c;
  c.id = std::move(id);
  c.name = "n";
  c.host = "h";
  c.port = 3306;
  c.user = "u";
  c.password = std::move(password);
  return c;
}

// Asks the keyring through a separate program, so the answer does not depend on anything the store
// remembers in this process. The attribute names and values must match what the store writes. The
// exit code is dropped, so a missing item and an empty secret both come back as "".
std::string lookup_with_secret_tool(const std::string& id) {
  return run_command({"secret-tool", "lookup", "kind", "connection-password", "connection_id", id}).output;
}

}  // namespace

TEST(SecretServiceStore, WorksAgainstGnomeKeyring) {
  if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon"))
    GTEST_SKIP() << "gnome-keyring or dbus is not installed (scripts/deps.sh installs them)";
  // The time limit ends a child that hangs, for instance on a keyring prompt nobody answers. The
  // value "1" is what the inner fixture's SetUp looks for; with any other value its tests skip and
  // run_inner fails.
  run_inner({"timeout", "120", KAVRIN_SOURCE_DIR "/scripts/with-test-keyring.sh"}, "SecretServiceInSession",
            {{"KAVRIN_KEYRING_SESSION", "1"}});
}

TEST(SecretServiceStore, WithoutASessionBusKeepsPasswordsForTheRunAndSaysSo) {
  // The bus address names a socket that does not exist, so connecting fails at once.
  run_inner({"timeout", "60"}, "SecretServiceAbsent",
            {{"KAVRIN_KEYRING_SESSION", "none"},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavrin-bus"},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}});
}

TEST(SecretServiceStore, ASessionBusWithoutTheServiceKeepsPasswordsForTheRunAndSaysSo) {
  if (!have_program("dbus-run-session")) GTEST_SKIP() << "dbus is not installed (scripts/deps.sh installs it)";
  // A bus of our own that can start no service: nothing owns the secrets name.
  TempDir bus;
  // The policy lets anyone own and call any name, but no service directory is listed. The bus
  // therefore has nothing to activate, and a keyring installed on the machine is not started by a
  // request for it.
  spit(bus / "session.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  // The "--" ends the options of dbus-run-session, so what follows is taken as the program to run.
  // The inner suite is the same as for a missing bus: both kinds of absence must look alike to
  // callers of the store. The folder with the configuration has to outlive this call.
  run_inner({"timeout", "60", "dbus-run-session", "--config-file=" + (bus / "session.conf").string(), "--"},
            "SecretServiceAbsent",
            {{"KAVRIN_KEYRING_SESSION", "none"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
}

// Tests that need a live keyring. The fixture makes a new store for each test, but the keyring
// behind it is shared by the whole session, so items one test leaves are still there for the next.
class SecretServiceInSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env_is("KAVRIN_KEYRING_SESSION", "1")) GTEST_SKIP() << "runs inside scripts/with-test-keyring.sh";
  }
  std::shared_ptr<SecretServiceStore> store = std::make_shared<SecretServiceStore>();
};

TEST_F(SecretServiceInSession, SetGetRemoveAndList) {
  const auto a = CredentialKey::connection_password("a");
  const auto cloud = CredentialKey::cloud_api_key();
  auto none = store->get(a);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  // The length is given because a string built from the literal alone would end at the NUL. The 10
  // bytes are p, two for the umlaut, two for ss, the NUL and four for word.
  const std::string odd("p\xc3\xa4ss\0word", 10);
  ASSERT_TRUE(store->set(a, odd).ok());
  // An empty secret is stored and is not the same as none: the read below gives "" where a missing
  // item would give "?".
  ASSERT_TRUE(store->set(CredentialKey::connection_password("b"), "").ok());
  ASSERT_TRUE(store->set(cloud, "sk-1").ok());
  // A second set under the same key replaces the first value, so the reads below find sk-2.
  ASSERT_TRUE(store->set(cloud, "sk-2").ok());
  EXPECT_EQ(store->get(a)->value_or("?"), odd);
  EXPECT_EQ(store->get(CredentialKey::connection_password("b"))->value_or("?"), "");
  EXPECT_EQ(store->get(cloud)->value_or("?"), "sk-2");

  auto listed = store->connection_ids();
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Sorted because the test relies on no order from the keyring. The list must be exactly a and b:
  // the cloud key is not a connection, and the next test, which leaves c2 behind, has to run after
  // this one.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(store->remove(a).ok());
  ASSERT_TRUE(store->remove(a).ok());  // nothing left to remove
  EXPECT_FALSE(store->get(a)->has_value());
  EXPECT_EQ(store->get(cloud)->value_or("?"), "sk-2");
  ASSERT_TRUE(store->remove(cloud).ok());
  ASSERT_TRUE(store->remove(CredentialKey::connection_password("b")).ok());
  // A NUL is fine inside a secret but not inside an id. The id is looked up as a text attribute,
  // and D-Bus strings cannot hold a NUL, so the store must refuse it; cut at the NUL it would name
  // connection x instead.
  EXPECT_FALSE(store->set(CredentialKey::connection_password(std::string("x\0y", 3)), "p").ok());
}

TEST_F(SecretServiceInSession, SavedConnectionsKeepTheKeyringInStep) {
  TempDir data;
  ConfigManager manager(store);
  ASSERT_TRUE(manager.save_connections(data.path(), {conn("c1", "pw-one"), conn("c2", "pw-two")}).ok());
  const std::string file = slurp(data / "connections.json");
  // Both passwords start with "pw-", so one search shows that neither reached the file.
  EXPECT_EQ(file.find("pw-"), std::string::npos);
  EXPECT_EQ(lookup_with_secret_tool("c1"), "pw-one");
  EXPECT_EQ(lookup_with_secret_tool("c2"), "pw-two");

  auto loaded = manager.load_connections(data.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)[0].password, "pw-one");
  EXPECT_EQ((*loaded)[1].password, "pw-two");

  ASSERT_TRUE(manager.delete_connection(data.path(), "c1").ok());
  // An empty answer here means the item is gone, as c1 had a password that was not empty. The
  // check on c2 shows that the removal was limited to one id.
  EXPECT_EQ(lookup_with_secret_tool("c1"), "");
  EXPECT_EQ(lookup_with_secret_tool("c2"), "pw-two");
}

// Tests for a store that finds no Secret Service. Both outer tests without a keyring run them, so
// nothing here may depend on whether the bus itself is missing.
class SecretServiceAbsent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env_is("KAVRIN_KEYRING_SESSION", "none")) GTEST_SKIP() << "runs with no Secret Service";
  }
  std::shared_ptr<SecretServiceStore> store = std::make_shared<SecretServiceStore>();
};

TEST_F(SecretServiceAbsent, SecretsAreKeptForTheRunAndTheUserIsToldOnce) {
  std::vector<std::string> told;
  // The callback holds a reference to a local, while the store belongs to the fixture and lives
  // longer. The store must not report anything after the test body ends.
  store->on_secrets_not_kept([&](std::string text) { told.push_back(std::move(text)); });
  auto got = store->get(CredentialKey::connection_password("a"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store->set(CredentialKey::connection_password("a"), "").ok());
  EXPECT_TRUE(told.empty());  // an empty secret is nothing to lose
  ASSERT_TRUE(store->set(CredentialKey::cloud_api_key(), "secret-value").ok());
  ASSERT_TRUE(store->set(CredentialKey::connection_password("b"), "pw-b").ok());
  // Two secrets that could be lost were set, yet there is one message: the notice is given once
  // per store, not once per secret.
  EXPECT_EQ(told, (std::vector<std::string>{std::string(SecretServiceStore::kNotKeptText)}));
  EXPECT_EQ(store->get(CredentialKey::cloud_api_key())->value_or("?"), "secret-value");
  EXPECT_EQ(store->get(CredentialKey::connection_password("b"))->value_or("?"), "pw-b");
  auto ids = store->connection_ids();
  ASSERT_TRUE(ids.ok()) << ids.error();
  // Connection a is listed although its secret is empty, so the empty value was remembered too.
  // The ids are compared unsorted here, unlike in the keyring test.
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store->remove(CredentialKey::cloud_api_key()).ok());
  EXPECT_FALSE(store->get(CredentialKey::cloud_api_key())->has_value());
}

TEST_F(SecretServiceAbsent, ConnectionsSaveWithoutTheirPasswordsAndOpenWithThemForTheRun) {
  TempDir data;
  const std::string saved =
      R"([{"id":"c1","name":"n","dbType":"mySQL","host":"h","port":3306,"user":"u","password":null}])";
  spit(data / "connections.json", saved);
  ConfigManager manager(store);
  auto loaded = manager.load_connections(data.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_FALSE((*loaded)[0].password.has_value());
  // The new password must reach the store but not the file, and the save must succeed even though
  // no keyring can take it.
  ASSERT_TRUE(manager.save_connections(data.path(), {conn("c1", "new-pw"), conn("c2", std::nullopt)}).ok());
  EXPECT_EQ(slurp(data / "connections.json").find("new-pw"), std::string::npos);
  auto again = manager.load_connections(data.path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)[0].password, "new-pw");
  // The next run starts without it: a store of its own reads the same file.
  ConfigManager next_run(std::make_shared<SecretServiceStore>());
  auto fresh = next_run.load_connections(data.path());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_FALSE((*fresh)[0].password.has_value());
  ASSERT_TRUE(manager.delete_connection(data.path(), "c1").ok());
  auto after = manager.load_connections(data.path());
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, "c2");
  // Deleting the connection also drops the password held in memory; otherwise a later connection
  // with the id c1 would pick it up.
  EXPECT_FALSE(store->get(CredentialKey::connection_password("c1"))->has_value());
}
