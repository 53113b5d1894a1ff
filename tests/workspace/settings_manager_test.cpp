// The settings file: folder choice, the default file, repair, the data folder
// and the cloud API key in the credential store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/fs/file_io.hpp"

#include "platform/credentials/in_memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "workspace/settings_manager.hpp"

using namespace kavrin;
using kavrin::testing::ImmutableFolder;
using kavrin::testing::slurp;
using kavrin::testing::spit;
using kavrin::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Tests compare this text byte for byte with the file on disk, so key order, the two-space indent
// and the absence of a newline after the closing brace all count. Options without a value are
// written as null, not left out.
constexpr std::string_view kDefaultFile = R"({
  "appDataPath": null,
  "schemaCacheTtl": null,
  "aiMode": null,
  "ollamaUrl": null,
  "ollamaModel": null,
  "cloudProvider": null,
  "cloudApiKey": null,
  "cloudModel": null,
  "cloudBaseUrl": null,
  "aiExcludePatterns": null,
  "oracleLibDir": null,
  "historyMaxTotal": 1000,
  "historyMaxPerConnection": 100,
  "historyMaxLifetimeDays": 30,
  "historyMaxLifetimeHours": 0,
  "historyMaxLifetimeMinutes": 0,
  "enableHistoryRetentionTotal": true,
  "enableHistoryRetentionPerConnection": false,
  "enableHistoryRetentionLifetime": false
})";

// Members are built in declaration order: the manager needs the file path and the store, and the
// path needs the folder. settings.json does not exist until a test or the manager writes it. The
// store is shared so that a test can look into it behind the manager's back and make it fail.
struct SettingsFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
  stdfs::path file = dir / "settings.json";
  SettingsManager manager{file, store};
};

TEST(SettingsFolder, FirstStartWritesTheDefaultFileBesideAWritableExecutable) {
  TempDir exe, cwd;
  auto store = std::make_shared<InMemoryCredentialStore>();
  // The first candidate is the executable's folder, the second the configuration folder. The first
  // is writable here, so the second is never needed and need not exist.
  auto m = SettingsManager::create({exe.path(), exe / "unused"}, store);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)->settings_file(), exe / "settings.json");
  (*m)->wait_for_first_write();
  // The defaults are written in the background, so the file may be read only after
  // wait_for_first_write() has returned.
  EXPECT_EQ(slurp(exe / "settings.json"), kDefaultFile);
  EXPECT_EQ((*m)->get_app_data_path().value(), exe.path());
  // The check for a writable folder creates a probe file of this name and has to remove it again.
  EXPECT_FALSE(stdfs::exists(exe / ".kavrinex_write_test"));
  EXPECT_FALSE(stdfs::exists(cwd / "settings.json"));
}

// The defaults of a first start are written in the background: a save made
// at once still comes after them, and the file ends with what was saved.
TEST(SettingsFolder, ASaveRightAfterAFirstStartIsNotOverwrittenByTheDefaults) {
  TempDir exe;
  auto m = SettingsManager::create({exe.path(), exe / "unused"}, std::make_shared<InMemoryCredentialStore>());
  ASSERT_TRUE(m.ok()) << m.error();
  // Loading must already give the defaults here, although nothing has waited for the background
  // write yet.
  EXPECT_EQ((*m)->load_settings_without_secret().history_max_total, 1000u);
  AppSettings saved = SettingsManager::default_settings();
  saved.history_max_total = 7;
  ASSERT_TRUE((*m)->write_settings(saved).ok());
  (*m)->wait_for_first_write();
  // The wait comes before this check on purpose: a default write that landed after the save would
  // show up as 1000 instead of 7.
  EXPECT_EQ((*m)->load_settings_without_secret().history_max_total, 7u);
  EXPECT_NE(slurp(exe / "settings.json").find("\"historyMaxTotal\": 7"), std::string::npos);
}

TEST(SettingsFolder, AnInstalledExecutableKeepsItsSettingsInTheConfigurationFolder) {
  TempDir exe, home;
  auto store = std::make_shared<InMemoryCredentialStore>();
  // Permission bits do not hold back root, so the folder is made immutable, which stops new
  // entries for root as well. File systems without that attribute skip the test.
  ImmutableFolder frozen_exe(exe.path());
  if (!frozen_exe.active()) GTEST_SKIP() << "immutable attribute not available";

  const auto config = home / "xdg" / "com.orlenk.kavrin-desk";
  auto m = SettingsManager::create({exe.path(), config}, store);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)->settings_file(), config / "settings.json");
  (*m)->wait_for_first_write();
  EXPECT_EQ(slurp(config / "settings.json"), kDefaultFile);
  // The failed attempt on the executable's folder leaves nothing behind, neither a probe nor a
  // half-made settings file.
  EXPECT_TRUE(stdfs::is_empty(exe.path()));

  // The configuration folder can be passed as an error. With the executable's folder ruled out
  // there is no candidate left, so create() fails and puts its own prefix before the reason.
  auto unnamed = SettingsManager::create({exe.path(), make_error("HOME is not set")}, store);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error(), "Could not find app config directory: HOME is not set");
}

namespace {

// Runs `plant` in a child process as the user nobody; true when it succeeded.
bool as_another_user(const std::function<bool()>& plant) {
  // A child process is used because the change of user cannot be undone once all three ids are
  // set; the test itself has to stay root.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: after the user id is given up, the process no longer has the right to
    // change its group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    // _exit ends the child without running exit handlers or the destructors of the test's objects,
    // which would otherwise remove the parent's temporary folders.
    _exit(plant() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so WIFEXITED is asked first and such a run
  // counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(SettingsFolder, LinksPlantedInASharedFolderRedirectNoWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
  TempDir victim, shared_root, config_home;
  ::chmod(shared_root.path().c_str(), 0755);
  // The victim's private files, which the links point at.
  const auto secret = victim / "secret.txt";
  const auto notes = victim / "notes.txt";
  spit(secret, "private");
  spit(notes, "keep me");
  // A folder others can write to (no sticky bit), and one another user owns.
  const auto open_folder = shared_root / "open";
  const auto their_folder = shared_root / "theirs";
  stdfs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  stdfs::create_directory(their_folder);
  ASSERT_EQ(::chown(their_folder.c_str(), 65534, 65534), 0);
  ::chmod(victim.path().c_str(), 0755);

  for (const auto& folder : {open_folder, their_folder}) {
    SCOPED_TRACE(folder.string());
    // If the links could not be planted, the checks below would pass without having tested
    // anything, so this has to succeed first. The error_code overloads keep exceptions from
    // leaving the child.
    ASSERT_TRUE(as_another_user([&] {
      std::error_code ec1, ec2;
      stdfs::create_symlink(notes, folder / ".kavrinex_write_test", ec1);
      stdfs::create_symlink(secret, folder / "settings.json", ec2);
      return !ec1 && !ec2;
    }));
    // The shared folder does not qualify; the private configuration folder does.
    const auto config = config_home / folder.filename().string();
    // A fresh store and a configuration folder named after the shared one (config_home/open, then
    // config_home/theirs) keep the two rounds apart.
    auto store = std::make_shared<InMemoryCredentialStore>();
    auto m = SettingsManager::create({folder, config}, store);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ((*m)->settings_file(), config / "settings.json");
    // A write there (a settings file or data folder chosen by hand) is refused, naming it.
    auto direct = files::write_file_atomic(folder / "settings.json", "{}");
    ASSERT_FALSE(direct.ok());
    EXPECT_NE(direct.error().find("The folder " + folder.string()), std::string::npos) << direct.error();
    // Building the manager directly skips the folder choice in create(), so the refusal has to
    // come from the write itself.
    SettingsManager there(folder / "settings.json", store);
    EXPECT_FALSE(there.write_settings(SettingsManager::default_settings()).ok());
    EXPECT_EQ(slurp(secret), "private");
    EXPECT_EQ(slurp(notes), "keep me");
    // The planted link is still in place: the write was refused as a whole and did not swap the
    // link for a new file.
    EXPECT_TRUE(stdfs::is_symlink(folder / "settings.json"));
  }
  EXPECT_EQ(files::check_private_folder(config_home.path()).ok(), true);
}

TEST(SettingsFolder, ALinkInOurOwnFolderIsReplacedNotWrittenThrough) {
  TempDir folder, victim;
  const auto secret = victim / "secret.txt";
  spit(secret, "private");
  // Both names the manager uses in this folder are links to the same foreign file, so a write
  // through either one would change secret.txt.
  stdfs::create_symlink(secret, folder / "settings.json");
  stdfs::create_symlink(secret, folder / ".kavrinex_write_test");
  EXPECT_FALSE(SettingsManager::is_writable(folder.path()));  // not ours to remove
  stdfs::remove(folder / ".kavrinex_write_test");
  // An ordinary file under the probe's name is no obstacle, unlike the link above: it is taken
  // over and removed, so a crash during an earlier probe does not rule the folder out for good.
  spit(folder / ".kavrinex_write_test", "");  // a probe an interrupted run left
  EXPECT_TRUE(SettingsManager::is_writable(folder.path()));
  EXPECT_FALSE(stdfs::exists(folder / ".kavrinex_write_test"));

  SettingsManager manager(folder / "settings.json", std::make_shared<InMemoryCredentialStore>());
  ASSERT_TRUE(manager.write_settings(SettingsManager::default_settings()).ok());
  EXPECT_EQ(slurp(secret), "private");
  // Replacing the name puts a regular file where the link was, and the link's target keeps its
  // text.
  EXPECT_FALSE(stdfs::is_symlink(folder / "settings.json"));
  EXPECT_EQ(slurp(folder / "settings.json"), kDefaultFile);
}

TEST_F(SettingsFixture, AnEmptyObjectReadsWithEveryKeyAbsentAndIsNotRewritten) {
  spit(file, "{}");
  auto s = manager.load_settings();
  ASSERT_TRUE(s.ok());
  // Absent keys stay absent: the result equals a bare AppSettings, not default_settings(), and the
  // defaults are not filled in. An empty object is valid, so no repair starts and no backup
  // appears.
  EXPECT_EQ(to_json_compact(*s), to_json_compact(AppSettings{}));
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_FALSE(stdfs::exists(dir / "settings.json.bak"));
}

// The parameter is the complete text of a damaged settings file, which must turn up unchanged in
// the backup.
class SettingsRepair : public SettingsFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(SettingsRepair, MovesTheFileAsideAndWritesTheDefaults) {
  spit(file, GetParam());
  auto s = manager.load_settings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(to_json_compact(*s), to_json_compact(SettingsManager::default_settings()));
  EXPECT_EQ(slurp(file), kDefaultFile);
  EXPECT_EQ(slurp(dir / "settings.json.bak"), GetParam());
}

// One bad value condemns the whole file. Numbers must be whole, unsigned and fit 32 bits:
// 4294967296 is 2^32, one more than the largest. Strings are not converted to numbers or booleans.
// A repeated key, text after the object, an empty file, a byte that is not UTF-8 and a top level
// that is not an object are damage too.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsRepair,
                         ::testing::Values("not json", R"({"historyMaxTotal": -1})",
                                           R"({"historyMaxTotal": "1000"})", R"({"historyMaxTotal": 1.5})",
                                           R"({"historyMaxTotal": 4294967296})",
                                           R"({"aiMode": "a", "aiMode": "b"})", R"({"aiMode": 1})",
                                           R"({"enableHistoryRetentionTotal": "true"})", "{} x", "",
                                           "{\"aiMode\": \"\xff\"}", "[1, 2]"));

TEST_F(SettingsFixture, ASecondRepairReplacesTheFirstBackup) {
  spit(file, "first bad");
  (void)manager.load_settings_without_secret();
  spit(file, "second bad");
  (void)manager.load_settings_without_secret();
  // There is a single backup name, so a later repair overwrites the earlier backup and "first bad"
  // is gone.
  EXPECT_EQ(slurp(dir / "settings.json.bak"), "second bad");
}

TEST_F(SettingsFixture, DataFolderRule) {
  // With appDataPath null or the file missing, data goes to the folder that holds settings.json.
  EXPECT_EQ(manager.get_app_data_path().value(), dir.path());  // also writes the missing file
  manager.wait_for_first_write();
  EXPECT_EQ(slurp(file), kDefaultFile);

  const auto missing = dir / "nowhere" / "data";
  // A configured folder that does not exist falls back to the settings folder and is not created,
  // so a mistyped path leaves no new folders behind.
  spit(file, R"({"appDataPath": ")" + missing.string() + R"("})");
  EXPECT_EQ(manager.get_app_data_path().value(), dir.path());
  EXPECT_FALSE(stdfs::exists(dir / "nowhere"));

  // A plain file is no folder to keep files in.
  spit(dir / "plain", "x");
  spit(file, R"({"appDataPath": ")" + (dir / "plain").string() + R"("})");
  auto plain = manager.get_app_data_path();
  // A path that exists but is a file gives an error instead of the fallback used for a missing
  // path.
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), (dir / "plain").string() + " is not a folder");

  TempDir other;
  spit(file, R"({"appDataPath": ")" + other.path().string() + R"("})");
  EXPECT_EQ(manager.get_app_data_path().value(), other.path());
}

TEST_F(SettingsFixture, ADataFolderBelowAnotherUsersFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
  // theirs/ is nobody's; mine/ inside it is ours and private, yet nobody
  // could rename it and put a folder of theirs with a connections.json in
  // its place. open/ is writable by all without the sticky bit; sticky/ is
  // like /tmp.
  TempDir root;
  ::chmod(root.path().c_str(), 0755);
  const auto theirs = root / "theirs";
  const auto open_folder = root / "open";
  const auto sticky = root / "sticky";
  for (const auto& f : {theirs, open_folder, sticky}) stdfs::create_directory(f);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0777);
  ::chmod(open_folder.c_str(), 0777);
  ::chmod(sticky.c_str(), 01777);
  // The refusal is matched as a part of the error, so a case may give only the end of the message.
  struct Case {
    stdfs::path data;
    std::string refusal;  // empty: used
  };
  // Order matters: "mine" has to exist before "deeper" is made inside it. The sticky folder passes
  // although all can write to it, because there only the owner of an entry, the owner of the
  // folder or root can rename or remove that entry.
  const std::vector<Case> cases = {
      {theirs, "The folder " + theirs.string() + " belongs to another user"},
      {theirs / "mine", "The folder " + (theirs / "mine").string() + " lies in " + theirs.string() +
                            ", which belongs to another user"},
      {theirs / "mine" / "deeper", "lies in " + theirs.string() + ", which belongs to another user"},
      {open_folder / "mine", "lies in " + open_folder.string() + ", which other users can write to"},
      {sticky / "mine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.string());
    std::error_code ec;
    stdfs::create_directories(c.data, ec);
    // Mode 0700 makes the folder itself private, so a refusal can only come from a folder above
    // it. theirs keeps its open mode, being the case where the folder itself is at fault.
    if (c.data != theirs) ::chmod(c.data.c_str(), 0700);
    spit(file, R"({"appDataPath": ")" + c.data.string() + R"("})");
    auto folder = manager.get_app_data_path();
    if (c.refusal.empty()) {
      EXPECT_EQ(folder.value(), c.data);
    } else {
      ASSERT_FALSE(folder.ok());
      EXPECT_NE(folder.error().find(c.refusal), std::string::npos) << folder.error();
    }
  }
  // Through a link the real folders are judged.
  stdfs::create_directory_symlink(theirs / "mine", dir / "link");
  spit(file, R"({"appDataPath": ")" + (dir / "link").string() + R"("})");
  // The link sits in our own private folder and would pass if only its own path were checked; its
  // target below theirs/ decides.
  EXPECT_FALSE(manager.get_app_data_path().ok());
}

TEST_F(SettingsFixture, TheCloudKeyLivesInTheCredentialStore) {
  AppSettings s = SettingsManager::default_settings();
  s.cloud_api_key = "sk-secret";
  ASSERT_TRUE(manager.write_settings(s).ok());
  EXPECT_EQ(slurp(file), kDefaultFile);  // null at the key
  // get() returns a result that holds an optional: the outer level says whether the store
  // answered, the inner one whether a key is stored.
  EXPECT_EQ(store->get(CredentialKey::cloud_api_key())->value_or(""), "sk-secret");
  auto loaded = manager.load_settings();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->cloud_api_key, "sk-secret");
  EXPECT_FALSE(manager.load_settings_without_secret().cloud_api_key.has_value());

  s.cloud_api_key.reset();
  ASSERT_TRUE(manager.write_settings(s).ok());
  // Saving without a key removes the stored entry. A caller that saves settings loaded without the
  // secret would therefore delete the user's key.
  EXPECT_FALSE(store->get(CredentialKey::cloud_api_key())->has_value());
}

TEST_F(SettingsFixture, AKeyWrittenInTheFileMovesToTheStoreAtTheNextWrite) {
  // someOldKey is unknown to the settings, yet the file counts as valid: it is read without a
  // repair, and the key disappears only when the file is next written.
  spit(file, R"({"cloudApiKey": "from-file", "someOldKey": 3, "aiMode": "cloud"})");
  auto loaded = manager.load_settings();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->cloud_api_key, "from-file");
  EXPECT_EQ(loaded->ai_mode, "cloud");
  ASSERT_TRUE(manager.write_settings(*loaded).ok());
  const std::string text = slurp(file);
  EXPECT_NE(text.find(R"("cloudApiKey": null)"), std::string::npos);
  // The plain key must be gone from the file altogether, not merely be present in the store as
  // well.
  EXPECT_EQ(text.find("from-file"), std::string::npos);
  EXPECT_EQ(text.find("someOldKey"), std::string::npos);
  EXPECT_EQ(store->get(CredentialKey::cloud_api_key())->value_or(""), "from-file");
}

TEST_F(SettingsFixture, AFailingCredentialStoreFailsTheLoadAndTheWriteBeforeTheFile) {
  AppSettings s = SettingsManager::default_settings();
  s.cloud_api_key = "k";
  ASSERT_TRUE(manager.write_settings(s).ok());
  const std::string before = slurp(file);

  store->fail_reads(true);
  auto loaded = manager.load_settings();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), InMemoryCredentialStore::kUnavailable);
  // Loading without the secret does not depend on the store, so it still works while the store is
  // failing.
  EXPECT_EQ(manager.load_settings_without_secret().history_max_total, 1000u);
  store->fail_reads(false);

  store->fail_writes(true);
  // The change touches both places: ai_mode lives in the file, and the removed key has to be
  // deleted from the store. The store comes first, so when it fails the file keeps its old text
  // and the two still match.
  AppSettings changed = s;
  changed.ai_mode = "ollama";
  changed.cloud_api_key.reset();
  auto written = manager.write_settings(changed);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(slurp(file), before);
  store->fail_writes(false);
  EXPECT_EQ(store->get(CredentialKey::cloud_api_key())->value_or(""), "k");
}

TEST_F(SettingsFixture, ARepairKeepsTheStoredKey) {
  AppSettings s = SettingsManager::default_settings();
  s.cloud_api_key = "k";
  ASSERT_TRUE(manager.write_settings(s).ok());
  // Only the file is damaged. The repair must not save the defaults the way write_settings() does,
  // since they carry no key and would delete the stored one.
  spit(file, "broken");
  auto loaded = manager.load_settings();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->cloud_api_key, "k");
  EXPECT_EQ(slurp(file), kDefaultFile);
}

}  // namespace
