// The script library on a real file system: folder levels, refused path
// values, byte-exact round trips, listings of hand-made trees and reads
// confined to the connection's folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "platform/fs/file_io.hpp"
#include "support/temp_dir.hpp"
#include "workspace/script_manager.hpp"

using namespace kavrin;
using kavrin::testing::slurp;
using kavrin::testing::spit;
using kavrin::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// The fraction is absent or has exactly 3, 6 or 9 digits, and the offset must be spelled +00:00,
// so a time ending in Z or in .25 does not match.
const std::regex kRfc3339Utc(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");

// Both times are held to the text shape; only the creation time is also put through the parser,
// which turns down values the pattern lets by, such as month 13.
void expect_times(const ScriptInfo& info) {
  EXPECT_TRUE(std::regex_match(info.created_at, kRfc3339Utc)) << info.created_at;
  EXPECT_TRUE(std::regex_match(info.modified_at, kRfc3339Utc)) << info.modified_at;
  EXPECT_TRUE(rfc3339::parse(info.created_at).has_value());
}

// Sets access and modification time alike. The ASSERT leaves only this helper when it fails, so
// the calling test records the failure but runs on.
void set_mtime(const stdfs::path& file, int64_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Counts files and folders at every depth, without the folder itself. The iterator does not follow
// folder links by default, and it throws if the folder is missing.
size_t entries_below(const stdfs::path& folder) {
  size_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// a.sql, shop/b.sql, shop/public/c.sql, shop/public/x/d.sql and files that
// are not scripts, written by hand as a user would drop them in.
stdfs::path make_tree(const TempDir& data) {
  const stdfs::path root = data.path() / "scripts" / "c1";
  stdfs::create_directories(root / "shop" / "public" / "x");
  spit(root / "a.sql", "A");
  spit(root / "shop" / "b.sql", "B");
  spit(root / "shop" / "public" / "c.sql", "C");
  spit(root / "shop" / "public" / "x" / "d.sql", "D");
  // Near misses for the suffix rule: other letter case, another suffix, none at all, and .sql in
  // the middle of the name. Listings must leave all four out.
  for (const char* other : {"x.SQL", "x.txt", "x", "shop/y.sql.bak"}) spit(root / other, "not a script");
  return root;
}

using Levels = std::tuple<std::string, OptText, OptText>;

// Keeps the order of the listing, which the depth-first check relies on, and drops paths and times
// so that expected values can be written out.
std::vector<Levels> levels(const std::vector<ScriptInfo>& list) {
  std::vector<Levels> out;
  for (const auto& s : list) out.emplace_back(s.name, s.database, s.schema);
  return out;
}

}  // namespace

TEST(ScriptManager, FileNameGetsTheSuffixOnlyWhenMissing) {
  // The match is on the exact ending and minds letter case: report.SQL gains a second suffix, and
  // so does x.sql.txt, where .sql is not last. A bare "sql" has no dot and counts as a plain name.
  const std::pair<const char*, const char*> cases[] = {
      {"report", "report.sql"}, {"report.sql", "report.sql"}, {"report.SQL", "report.SQL.sql"},
      {"sql", "sql.sql"},       {"a.sq", "a.sq.sql"},         {"x.sql.txt", "x.sql.txt.sql"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(ScriptManager::file_name_for(name), file) << name;
}

TEST(ScriptManager, SaveWritesOneFolderLevelPerValueAndRoundTripsTheBytes) {
  struct Case {
    OptText database, schema;
    const char* where;  // below scripts/c1
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "report.sql"},
      {"shop", std::nullopt, "shop/report.sql"},
      {"shop", "public", "shop/public/report.sql"},
      {std::nullopt, "public", "report.sql"},  // a schema needs a database level
      {"", "public", "report.sql"},            // an empty value adds no level
      {"shop", "", "shop/report.sql"},
  };
  // The length is given because the text holds a NUL, at which a plain C string would stop. The 29
  // bytes are the 28 written out plus the literal's closing NUL, so the content also ends in one.
  // CR LF and the multi-byte characters show that nothing is translated on the way.
  const std::string content("select 1;\r\n-- caf\xc3\xa9 \xe2\x82\xac\0 end", 29);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Three of the cases end up at the same report.sql, so each gets a fresh folder; otherwise a
    // file left by an earlier case could stand in for one that was never written.
    TempDir data;
    auto saved = ScriptManager::save_script(data.path(), "c1", "report", content, c.database, c.schema);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const stdfs::path file = data.path() / "scripts" / "c1" / c.where;
    EXPECT_EQ(saved->path, file.string());
    EXPECT_EQ(saved->name, "report.sql");
    // The values come back as they were asked for, not as the folders turned out: a schema without
    // a database is still reported as "public" although the file lies at the top, and an empty
    // string does not become nullopt.
    EXPECT_EQ(saved->database, c.database);
    EXPECT_EQ(saved->schema, c.schema);
    expect_times(*saved);
    EXPECT_EQ(slurp(file), content);
    auto read = ScriptManager::read_script(data.path(), "c1", saved->path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, content);
  }
}

TEST(ScriptManager, SavingAgainReplacesTheTextAndKeepsTheCreationTime) {
  TempDir data;
  auto first = ScriptManager::save_script(data.path(), "c1", "r.sql", "a much longer first text", "db", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  // Moves the file's time far back, so the later check on modified_at does not depend on the clock
  // ticking between two quick saves.
  set_mtime(first->path, 1000, 0);
  // "r" and "r.sql" mean the same file once the suffix is added. The new text is shorter, 5 bytes
  // after 24, so a tail of the old one would show up in the final comparison.
  auto second = ScriptManager::save_script(data.path(), "c1", "r", "short", "db", std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->created_at, first->created_at);
  // 1000 seconds after the epoch is 16 minutes and 40 seconds; seeing this value again would mean
  // the save had kept the old modification time.
  EXPECT_NE(second->modified_at, "1970-01-01T00:16:40+00:00");
  EXPECT_EQ(slurp(second->path), "short");
}

TEST(ScriptManager, PathValuesThatNameAnotherPlaceAreRefusedBeforeAnythingIsCreated) {
  // The explicit length 3 keeps the NUL and the b behind it; without it the value would be just
  // "a", which is a valid name.
  const std::string bad_values[] = {"..", ".", "a/b", "/tmp/x", std::string("a\0b", 3), "../../etc"};
  struct Field {
    const char* what;
    int index;  // 0 connection id, 1 name, 2 database, 3 schema
  };
  const Field fields[] = {{"connection id", 0}, {"script name", 1}, {"database", 2}, {"schema", 3}};
  for (const auto& field : fields) {
    for (const auto& bad : bad_values) {
      SCOPED_TRACE(std::string(field.what) + " " + bad);
      TempDir data;
      std::string id = "c1", name = "n";
      // The fields start out valid and one is then replaced, so a refusal can only come from the
      // field under test, and the message has to name that field.
      OptText database = "shop", schema = "public";
      if (field.index == 0) id = bad;
      if (field.index == 1) name = bad;
      if (field.index == 2) database = bad;
      if (field.index == 3) schema = bad;
      auto saved = ScriptManager::save_script(data.path(), id, name, "x", database, schema);
      ASSERT_FALSE(saved.ok());
      EXPECT_NE(saved.error().find(field.what), std::string::npos) << saved.error();
      // A listing takes no script name, so that field has nothing to try here.
      if (field.index != 1) {
        auto listed = ScriptManager::list_scripts(data.path(), id, database, schema);
        EXPECT_FALSE(listed.ok());
      }
      // Checked after both calls: not even the scripts folder may appear, so the values have to be
      // judged before any folder is made.
      EXPECT_EQ(entries_below(data.path()), 0u);
    }
  }
  TempDir data;
  // An empty connection id or name is refused, unlike an empty database or schema, which merely
  // adds no level.
  EXPECT_FALSE(ScriptManager::save_script(data.path(), "", "n", "x", std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(ScriptManager::save_script(data.path(), "c1", "", "x", std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(ScriptManager::read_script(data.path(), "..", "a.sql").ok());
  EXPECT_EQ(entries_below(data.path()), 0u);
}

TEST(ScriptManager, ANameTooLongForTheFileSystemIsSaidToBeSo) {
  TempDir data;
  // The limit counts the suffix: 300 letters and the 4 bytes of .sql make the 304 in the message.
  auto saved = ScriptManager::save_script(data.path(), "c1", std::string(300, 'q'), "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Script name is too long: 304 bytes with its .sql suffix, at most 200");
  // The longest name taken saves and reads back.
  const std::string longest(196, 'q');
  // 196 letters and the suffix come to exactly 200, the last length accepted, so this pins the
  // limit from the other side.
  ASSERT_TRUE(ScriptManager::save_script(data.path(), "c1", longest, "x", std::nullopt, std::nullopt).ok());
  auto read = ScriptManager::read_script(data.path(), "c1", longest + ".sql");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "x");
}

TEST(ScriptManager, ListingTheWholeTreeTakesLevelsFromTheFolders) {
  TempDir data;
  make_tree(data);
  auto listed = ScriptManager::list_scripts(data.path(), "c1", std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  auto got = levels(*listed);
  // Directory order is up to the file system, so the contents are compared on a sorted copy while
  // the original order is kept for the check further down. Tuples sort by name first, and the
  // names here are unique.
  auto sorted = got;
  std::sort(sorted.begin(), sorted.end());
  // d.sql lies one folder deeper, in shop/public/x, yet its schema is still public: the first two
  // levels give database and schema, and deeper ones show only in the path.
  const std::vector<Levels> expected = {
      {"a.sql", std::nullopt, std::nullopt},
      {"b.sql", "shop", std::nullopt},
      {"c.sql", "shop", "public"},
      {"d.sql", "shop", "public"},
  };
  EXPECT_EQ(sorted, expected);
  // Depth first: the three scripts of shop/ are met one after the other.
  auto first_shop = std::find_if(got.begin(), got.end(), [](const Levels& l) { return std::get<1>(l) == "shop"; });
  // Guards the loop below, which steps three entries on from the first shop script. a.sql may come
  // before or after that block, but not inside it.
  ASSERT_GE(std::distance(first_shop, got.end()), 3);
  for (auto it = first_shop; it != first_shop + 3; ++it) EXPECT_EQ(std::get<1>(*it), "shop");
  for (const auto& s : *listed) expect_times(s);
  // The path must hold the real location, including the x/ that neither level field mentions:
  // d.sql is expected at shop/public/x/d.sql under the connection's folder.
  for (const auto& s : *listed)
    EXPECT_EQ(s.path, (data.path() / "scripts" / "c1").string() + "/" +
                          (s.database ? *s.database + "/" : "") + (s.schema ? *s.schema + "/" : "") +
                          (s.name == "d.sql" ? "x/" : "") + s.name);
}

TEST(ScriptManager, ListingOneFolderStaysInThatFolderWithTheRequestValues) {
  TempDir data;
  const stdfs::path root = make_tree(data);
  struct Case {
    OptText database, schema;
    std::vector<Levels> expected;
  };
  // Naming a folder turns the recursion off: shop yields b.sql but not the c.sql one level down,
  // and shop with public leaves out d.sql. An unknown database is an empty list and not an error,
  // while a schema with a slash is refused like any other path value.
  const Case cases[] = {
      {"shop", std::nullopt, {{"b.sql", "shop", std::nullopt}}},
      {"shop", "public", {{"c.sql", "shop", "public"}}},
      {"shop", "public/x", {}},  // refused below
      {"none", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database.value_or("-") + " " + c.schema.value_or("-"));
    auto listed = ScriptManager::list_scripts(data.path(), "c1", c.database, c.schema);
    if (c.schema == "public/x") {
      EXPECT_FALSE(listed.ok());
      continue;
    }
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(levels(*listed), c.expected);
  }
  // A listing with a database makes that folder when the connection has one.
  EXPECT_TRUE(stdfs::is_directory(root / "none"));
}

TEST(ScriptManager, ListingAConnectionWithoutAFolderCreatesNothing) {
  TempDir data;
  // Tried with and without a database, because a listing with a database creates that folder if
  // the connection already has one. Here it does not, so nothing may be made.
  for (OptText database : {OptText{}, OptText{"shop"}}) {
    auto listed = ScriptManager::list_scripts(data.path(), "nobody", database, std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(listed->empty());
  }
  EXPECT_EQ(entries_below(data.path()), 0u);
}

TEST(ScriptManager, ALinkBackUpTheTreeIsWalkedOnce) {
  TempDir data;
  const stdfs::path root = make_tree(data);
  // A relative link target counts from the folder holding the link, so shop/up leads back to c1.
  // Following it without remembering visited folders would list scripts again, or go round in
  // circles.
  stdfs::create_directory_symlink("..", root / "shop" / "up");
  auto listed = ScriptManager::list_scripts(data.path(), "c1", std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 4u);
}

TEST(ScriptManager, TimesAreUtcWithTheFewestFractionDigits) {
  TempDir data;
  auto saved = ScriptManager::save_script(data.path(), "c1", "t", "x", std::nullopt, std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The fraction grows in groups of three digits, just far enough to lose nothing: 250 ms gives
  // .250 and not .25, and a single nanosecond needs all nine. This relies on a file system that
  // stores nanoseconds.
  const std::pair<long, const char*> cases[] = {
      {0, "2025-01-02T03:04:05+00:00"},
      {250'000'000, "2025-01-02T03:04:05.250+00:00"},
      {123'456'000, "2025-01-02T03:04:05.123456+00:00"},
      {1, "2025-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& [nanos, text] : cases) {
    // 1735787045 is 2025-01-02 03:04:05 UTC. The script is saved once and only its time changes,
    // so every listing has to read the time from disk anew.
    set_mtime(saved->path, 1735787045, nanos);
    auto listed = ScriptManager::list_scripts(data.path(), "c1", std::nullopt, std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].modified_at, text);
  }
}

TEST(ScriptManager, ReadFindsListedScriptsAndNothingOutsideTheConnection) {
  TempDir data;
  const stdfs::path root = make_tree(data);
  spit(data.path() / "scripts" / "c2.sql", "neighbour");
  stdfs::create_directories(data.path() / "scripts" / "c2");
  spit(data.path() / "scripts" / "c2" / "e.sql", "other connection");
  spit(data.path() / "secret.sql", "outside");
  const std::string r = root.string();
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: the error below
    std::string error;
  };
  const std::string outside = "Script path is outside the connection's scripts folder";
  // A bare name is looked up through the connection's whole tree, while a value with folders in it
  // is taken as a path and resolved before it is judged: shop/./public/../b.sql comes down to
  // shop/b.sql and is fine. Inside the folder, a file that is missing or is no script gives
  // "Script not found", even when it exists, as x.txt does. The name with a NUL must not be cut
  // short to a.sql, which would be found.
  const Case cases[] = {
      {"a.sql", "A", ""},
      {"b.sql", "B", ""},  // in a database folder
      {"d.sql", "D", ""},  // deeper than the schema level
      {r + "/shop/public/c.sql", "C", ""},
      {r + "/shop/./public/../b.sql", "B", ""},
      {r + "/missing.sql", std::nullopt, "Script not found"},
      {"missing.sql", std::nullopt, "Script not found"},
      {"x.txt", std::nullopt, "Script not found"},
      {r + "/x.txt", std::nullopt, "Script not found"},
      {"e.sql", std::nullopt, "Script not found"},  // another connection's
      {"", std::nullopt, "Script not found"},
      {std::string("a.sql\0/../../secret.sql", 23), std::nullopt, "Script not found"},
      {r + "/../c2/e.sql", std::nullopt, outside},
      {r + "/../../secret.sql", std::nullopt, outside},
      {r + "2.sql", std::nullopt, outside},  // a sibling whose name starts alike
      {r, std::nullopt, outside},
      {"/etc/passwd", std::nullopt, outside},
      {"../c2/e.sql", std::nullopt, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ScriptManager::read_script(data.path(), "c1", c.name);
    if (c.text) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.text);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ScriptManager, NamesThatAreNotUtf8AreReportedWithoutThem) {
  TempDir data;
  const stdfs::path root = data.path() / "scripts" / "c1";
  // Linux file names are plain bytes, so a folder or file can carry one that is not valid UTF-8.
  // One case puts the bad byte in a folder, the other in the script's own name.
  stdfs::create_directories(root / "sh\xffop");
  spit(root / "sh\xffop" / "b.sql", "B");
  spit(root / "r\xfe.sql", "R");
  auto listed = ScriptManager::list_scripts(data.path(), "c1", std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& s : *listed) {
    EXPECT_NE(s.path.find("\xef\xbf\xbd"), std::string::npos) << s.path;  // U+FFFD in place of the byte
    EXPECT_FALSE(s.database.has_value());
    // Only the part that cannot be shown is left blank: b.sql keeps its name and loses its
    // database, while the script with the bad byte in its own name gets an empty one.
    EXPECT_EQ(s.name, s.path.ends_with("b.sql") ? "b.sql" : "");
  }
}

TEST(ScriptManager, ASaveKilledMidWriteLeavesTheOldOrTheNewTextWhole) {
  TempDir data;
  // The texts differ in both letter and length, 8 MiB against 12 MiB, so a cut-off or mixed file
  // equals neither. Their size keeps the writer busy long enough to be hit in the middle.
  const std::string old_text(8 << 20, 'o');
  const std::string new_text(12 << 20, 'n');
  auto first = ScriptManager::save_script(data.path(), "c1", "big", old_text, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  // The delays spread the kill over different moments of the write; with 0 the child may not have
  // started its first save.
  for (int delay_ms : {0, 2, 5, 10, 20, 40}) {
    SCOPED_TRACE(delay_ms);
    pid_t child = fork();
    // A failed fork must stop here: kill with -1 would signal every process this user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot return into the test framework and run the
      // remaining tests a second time.
      for (;;) {
        (void)ScriptManager::save_script(data.path(), "c1", "big", new_text, std::nullopt, std::nullopt);
        (void)ScriptManager::save_script(data.path(), "c1", "big", old_text, std::nullopt, std::nullopt);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // SIGKILL cannot be caught, so the writer gets no chance to tidy up. Waiting for it ensures
    // that nobody is still writing when the file is read.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto read = ScriptManager::read_script(data.path(), "c1", first->path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(*read == old_text || *read == new_text) << "a text of " << read->size() << " bytes";
    // Whatever a killed writer left behind must not turn up as a second script, and the creation
    // time has to survive every replacement.
    auto listed = ScriptManager::list_scripts(data.path(), "c1", std::nullopt, std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).created_at, first->created_at);
  }
  // The next save removes what the killed writers left.
  ASSERT_TRUE(ScriptManager::save_script(data.path(), "c1", "big", "done", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(entries_below(data.path() / "scripts" / "c1"), 1u);
}

TEST(ScriptManager, LinksOutOfTheScriptsFolderAreRefused) {
  TempDir data;
  const stdfs::path root = make_tree(data);
  spit(data.path() / "secret.sql", "outside");
  stdfs::create_directories(data.path() / "elsewhere");
  stdfs::create_symlink(data.path() / "secret.sql", root / "evil.sql");
  stdfs::create_symlink(data.path() / "elsewhere", root / "away");
  stdfs::create_symlink(root / "a.sql", root / "alias.sql");  // stays inside: fine
  const std::string outside = "Script path is outside the connection's scripts folder";
  // Both ways of asking must be covered, since a bare name is found by searching and a full path
  // is resolved directly.
  for (const std::string& name : {std::string("evil.sql"), (root / "evil.sql").string()}) {
    auto read = ScriptManager::read_script(data.path(), "c1", name);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error(), outside);
  }
  // The name gains its suffix and so meets the link evil.sql. In the next save the link is the
  // database folder, whose name alone looks harmless.
  auto saved = ScriptManager::save_script(data.path(), "c1", "evil", "overwritten", std::nullopt, std::nullopt);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), outside);
  auto through_folder = ScriptManager::save_script(data.path(), "c1", "x", "planted", "away", std::nullopt);
  ASSERT_FALSE(through_folder.ok());
  EXPECT_EQ(through_folder.error(), outside);
  // An error alone is not enough: the link targets must be untouched, so neither the file nor the
  // folder outside was written through.
  EXPECT_EQ(slurp(data.path() / "secret.sql"), "outside");
  EXPECT_FALSE(stdfs::exists(data.path() / "elsewhere" / "x.sql"));
  auto alias = ScriptManager::read_script(data.path(), "c1", (root / "alias.sql").string());
  ASSERT_TRUE(alias.ok()) << alias.error();
  EXPECT_EQ(*alias, "A");
}

TEST(ScriptManager, ScriptsAndTheirFoldersAreTheOwnersOnly) {
  TempDir data;
  // With mask 022, ordinary creation would give 0644 and 0755, so the tighter modes have to come
  // from the code. The mask belongs to the whole process and is put back before the first ASSERT,
  // which could otherwise leave the test with it still changed.
  const mode_t old_mask = ::umask(022);
  auto saved = ScriptManager::save_script(data.path(), "c1", "s", "x", "db", "sc");
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error();
  struct stat st {};
  ASSERT_EQ(::stat(saved->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& folder : {data.path() / "scripts", data.path() / "scripts" / "c1" / "db" / "sc"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

