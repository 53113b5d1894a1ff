// Saved connections: the file form, passwords in the credential store, and
// the edits of the connection commands.
#include <thread>

#include <gtest/gtest.h>

#include "platform/credentials/in_memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "workspace/config_manager.hpp"

using namespace kavrin;
using kavrin::testing::slurp;
using kavrin::testing::spit;
using kavrin::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// The password has three states: nullopt means none, an empty string is a password that happens to
// be empty, and other text is kept as given.
ConnectionConfig conn(std::string id, OptText password = std::nullopt) {
  ConnectionConfig c;
  c.id = id;
  c.name = "Conn " + id;
  c.db_type = DbType::PostgreSQL;
  c.host = "localhost";
  c.port = 5432;
  c.user = "u";
  c.password = std::move(password);
  return c;
}

// Joins id and name, so that two entries with the same id can still be told apart.
std::vector<std::string> ids(const std::vector<ConnectionConfig>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id + ":" + c.name);
  return out;
}

// Members are initialized in the order they stand: `dir` must come before the paths built on it,
// and `store` before the manager that shares it. The tests keep their own pointer to the store to
// look behind the manager's back.
struct ConfigFixture : ::testing::Test {
  TempDir dir;
  stdfs::path data = dir / "data";
  stdfs::path file = data / "connections.json";
  std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
  ConfigManager manager{store};
};

TEST_F(ConfigFixture, NoFileIsAnEmptyListAndCreatesOnlyTheFolder) {
  auto list = manager.load_connections(data);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(stdfs::is_directory(data));
  EXPECT_FALSE(stdfs::exists(file));
  // A file holding an empty list reads the same as no file.
  spit(file, "[]");
  EXPECT_TRUE(manager.load_connections(data)->empty());
}

// Follows a set, an empty and an absent password through saving, loading and saving again.
TEST_F(ConfigFixture, PasswordsGoToTheStoreAndTheFileCarriesNull) {
  ASSERT_TRUE(manager.save_connections(data, {conn("a", "pw-a"), conn("b", "")}).ok());
  const std::string text = slurp(file);
  EXPECT_EQ(text.find("pw-a"), std::string::npos);
  size_t nulls = 0;
  // Searching again from p + 1 moves past each match. Both entries must show null, including the
  // one whose password is empty.
  for (size_t p = text.find(R"("password": null)"); p != std::string::npos; p = text.find(R"("password": null)", p + 1))
    ++nulls;
  EXPECT_EQ(nulls, 2u);
  // These 22 characters pin the two-space indent and `id` as the first key.
  EXPECT_EQ(text.substr(0, 22), "[\n  {\n    \"id\": \"a\",\n ");
  // The file ends at the bracket, without a newline.
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(store->get(CredentialKey::connection_password("a"))->value_or("?"), "pw-a");
  EXPECT_EQ(store->get(CredentialKey::connection_password("b"))->value_or("?"), "");

  auto loaded = manager.load_connections(data);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].password, "pw-a");
  EXPECT_EQ((*loaded)[1].password, "");

  // Leaving "a" out of the saved list also removes its password from the store.
  ASSERT_TRUE(manager.save_connections(data, {conn("b", "")}).ok());
  EXPECT_FALSE(store->get(CredentialKey::connection_password("a"))->has_value());
  // Saving "b" without a password deletes the stored empty one, so the store ends up empty.
  ASSERT_TRUE(manager.save_connections(data, {conn("b")}).ok());
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(slurp(file).find("null") != std::string::npos, true);
  ASSERT_TRUE(manager.save_connections(data, {}).ok());
  EXPECT_EQ(slurp(file), "[]");
}

TEST_F(ConfigFixture, APasswordInTheFileIsReadAndMovesToTheStore) {
  stdfs::create_directories(data);
  // `extra` is a key the model does not know: loading accepts it, and the next save drops it.
  spit(file, R"([{"id":"a","name":"A","dbType":"mySQL","host":"h","port":3306,"user":"u","password":"old-pw","extra":1}])");
  auto loaded = manager.load_connections(data);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)[0].password, "old-pw");
  ASSERT_TRUE(manager.save_connections(data, *loaded).ok());
  EXPECT_EQ(slurp(file).find("old-pw"), std::string::npos);
  EXPECT_EQ(slurp(file).find("extra"), std::string::npos);
  EXPECT_EQ(store->get(CredentialKey::connection_password("a"))->value_or(""), "old-pw");
}

TEST_F(ConfigFixture, AnInvalidFileStopsLoadSaveAndDeleteAndIsLeftAlone) {
  stdfs::create_directories(data);
  // The entry lacks `port`, and the error must name that field and its place in the text.
  const std::string broken = R"([{"id":"a","name":"A","dbType":"mySQL","host":"h","user":"u"}])";
  spit(file, broken);
  auto loaded = manager.load_connections(data);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("missing field `port`"), std::string::npos) << loaded.error();
  EXPECT_NE(loaded.error().find("line 1 column"), std::string::npos) << loaded.error();
  // Saving one connection reads the existing list first, so it fails with the same text as the
  // load and never overwrites the file.
  auto saved = manager.save_connection(data, conn("b"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), loaded.error());
  auto deleted = manager.delete_connection(data, "a");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), loaded.error());
  EXPECT_EQ(slurp(file), broken);
}

TEST_F(ConfigFixture, AnUnavailableStoreFailsTheLoadAndTheSaveLeavingEverythingAsItWas) {
  ASSERT_TRUE(manager.save_connections(data, {conn("a", "pw-a"), conn("b", "pw-b")}).ok());
  const std::string before = slurp(file);

  // Deleting fails along with loading while the store cannot be read.
  store->fail_reads(true);
  auto loaded = manager.load_connections(data);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), InMemoryCredentialStore::kUnavailable);
  EXPECT_FALSE(manager.delete_connection(data, "a").ok());
  store->fail_reads(false);

  store->fail_writes(true);
  // If it went through, this save would drop both passwords and the entry "b", so the checks below
  // would show a change made halfway.
  EXPECT_FALSE(manager.save_connections(data, {conn("a")}).ok());
  store->fail_writes(false);

  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(store->get(CredentialKey::connection_password("a"))->value_or(""), "pw-a");
  EXPECT_EQ(store->get(CredentialKey::connection_password("b"))->value_or(""), "pw-b");
}

TEST_F(ConfigFixture, SaveAndDeleteEditTheListInPlace) {
  stdfs::create_directories(data);
  auto twice = conn("a");
  twice.name = "second a";
  // The list holds the id "a" twice, at the first and the last place.
  ASSERT_TRUE(manager.save_connections(data, {conn("a"), conn("b"), twice}).ok());

  auto changed = conn("a", "pw");
  changed.name = "changed";
  ASSERT_TRUE(manager.save_connection(data, changed).ok());
  ASSERT_TRUE(manager.save_connection(data, conn("c")).ok());
  // Saving replaces the first entry with a matching id where it stands and leaves the second
  // alone. An unknown id goes to the end.
  EXPECT_EQ(ids(*manager.load_connections(data)),
            (std::vector<std::string>{"a:changed", "b:Conn b", "a:second a", "c:Conn c"}));

  // Deleting, unlike saving, affects both entries with the id, and the password goes with them.
  ASSERT_TRUE(manager.delete_connection(data, "a").ok());
  EXPECT_EQ(ids(*manager.load_connections(data)), (std::vector<std::string>{"b:Conn b", "c:Conn c"}));
  EXPECT_FALSE(store->get(CredentialKey::connection_password("a"))->has_value());

  const std::string before = slurp(file);
  // Deleting an unknown id succeeds and leaves the text as it was.
  ASSERT_TRUE(manager.delete_connection(data, "zzz").ok());
  EXPECT_EQ(slurp(file), before);

  stdfs::remove(file);
  // With no file, deleting still succeeds and writes an empty list.
  ASSERT_TRUE(manager.delete_connection(data, "a").ok());
  EXPECT_EQ(slurp(file), "[]");
}

// Each save reads the list, edits it and writes it back, so two overlapping saves could each drop
// the other's entry unless the manager runs them one after another.
TEST_F(ConfigFixture, OverlappingSavesLoseNoConnection) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The ids are t * 10 + i with i below 5, so the 40 saves never share one: thread 7 writes 70
      // to 74.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(manager.save_connection(data, conn(std::to_string(t * 10 + i), "p")).ok());
    });
  for (auto& th : threads) th.join();
  auto loaded = manager.load_connections(data);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size(), 40u);
  EXPECT_EQ(store->size(), 40u);
}

}  // namespace

// Both folders share one credential store. Saving or deleting in one must touch only the passwords
// of entries its own file lists.
TEST_F(ConfigFixture, AnotherDataFolderKeepsItsPasswords) {
  const stdfs::path other = dir / "other";
  ASSERT_TRUE(manager.save_connections(data, {conn("a", "pw-a")}).ok());
  ASSERT_TRUE(manager.save_connection(other, conn("b", "pw-b")).ok());
  ASSERT_TRUE(manager.delete_connection(other, "b").ok());
  auto loaded = manager.load_connections(data);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)[0].password, "pw-a");
  EXPECT_FALSE(store->get(CredentialKey::connection_password("b"))->has_value());

  // A file the strict reader refuses still names the entries it owns.
  spit(file, R"([{"id":"a","name":"no port"}])");
  // save_connections replaces the whole list, so a file that would fail to load does not stop it,
  // and the password of "a" still goes.
  ASSERT_TRUE(manager.save_connections(data, {}).ok());
  EXPECT_EQ(store->size(), 0u);
}
