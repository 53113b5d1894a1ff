// Tab snapshots: folders, stamps, the limits, listings and the read confinement.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "support/temp_dir.hpp"
#include "workspace/snapshot_store.hpp"

namespace kavrin::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Local time is seven hours ahead of UTC, all year, whatever the machine says.
class PinnedZone {
 public:
  // In a POSIX TZ string the number is what is added to local time to reach UTC, so "XXT-7" means
  // seven hours ahead. tzset() makes the C library take up the changed variable.
  PinnedZone() : env_("TZ", std::string("XXT-7")) { tzset(); }
  ~PinnedZone() { tzset(); }
  PinnedZone(const PinnedZone&) = delete;
  PinnedZone& operator=(const PinnedZone&) = delete;

 private:
  testing::ScopedEnv env_;
};

// 2025-01-01T00:00:00Z, which is 07:00 local.
constexpr std::time_t kSnapshotNow = 1735689600;
constexpr std::time_t kHour = 3600;
constexpr std::time_t kDay = 86400;

// The order of a directory walk is unspecified, so the names are sorted. Folders and names with a
// leading dot are included, which lets tests find leftovers too.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// zone is declared first, so local time is pinned before the store is built and before any stamp
// is made. The tab has neither database nor schema, which gives the folder snapshots/c1/t1.
class Snapshots : public ::testing::Test {
 protected:
  stdfs::path root() const { return dir.path() / "snapshots"; }
  stdfs::path tab_folder() const { return root() / "c1" / "t1"; }

  // A file in the tab folder named by the local stamp of `t`.
  void put(std::time_t t, const std::string& content) {
    // Files are written directly, past the store, so preparing old snapshots triggers neither the
    // duplicate check nor the limits.
    stdfs::create_directories(tab_folder());
    spit(tab_folder() / (snapshot_stamp(t) + ".sql"), content);
  }

  // The clock is passed in, which makes names predictable. Default limits delete nothing.
  Status save(const std::string& content, SnapshotLimits limits = {}, std::time_t now = kSnapshotNow) {
    return store.save_snapshot(tab, content, limits, now);
  }

  PinnedZone zone;
  TempDir dir;
  SnapshotStore store{dir.path()};
  SnapshotTab tab{"c1", std::nullopt, std::nullopt, "t1"};
};

// ---- snapshot folder table ----------------------------------------------

struct FolderCase {
  const char* name;
  SnapshotTab tab;
  const char* folder;  // below snapshots/, or null when the names are refused
};

class SnapshotFolder : public Snapshots, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(SnapshotFolder, SaveAndListUseThisFolder) {
  const auto& c = GetParam();
  Status saved = store.save_snapshot(c.tab, "SELECT 1", {}, kSnapshotNow);
  auto listed = store.get_snapshots(c.tab);
  // Saving and listing must refuse the same names. Both have run by now, so the missing root shows
  // that neither made a folder before checking.
  if (c.folder == nullptr) {
    EXPECT_FALSE(saved.ok());
    EXPECT_FALSE(listed.ok());
    EXPECT_FALSE(stdfs::exists(root())) << "nothing is created for a refused name";
    return;
  }
  ASSERT_TRUE(saved.ok()) << saved.error();
  const stdfs::path expected = root() / c.folder / "20250101_070000.sql";
  EXPECT_EQ(slurp(expected), "SELECT 1");
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).path, expected.string());
  EXPECT_EQ(listed->at(0).timestamp, "20250101_070000");
}

// The explicit length is needed: built from the literal alone, the string would end at the NUL and
// become a plain "a", which is a valid name.
const std::string kNul("a\0b", 3);

// An empty database, schema or connection adds no folder level, and a schema counts only together
// with a database. It is still checked when it is ignored: "../x" without a database is refused.
// Only the whole names "." and ".." are special, so "..s" is fine. The lambda gives the cases
// readable names, for which gtest allows letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotFolder,
    ::testing::Values(FolderCase{"SchemaWithoutDatabaseIgnored", {"c1", std::nullopt, "public", "t1"}, "c1/t1"},
                      FolderCase{"EmptyDatabase", {"c1", "", "s", "t1"}, "c1/t1"},
                      FolderCase{"DatabaseAndSchema", {"c1", "db", "s", "t1"}, "c1/db/s/t1"},
                      FolderCase{"DatabaseOnly", {"c1", "db", std::nullopt, "t1"}, "c1/db/t1"},
                      FolderCase{"EmptySchema", {"c1", "db", "", "t1"}, "c1/db/t1"},
                      FolderCase{"EmptyConnection", {"", std::nullopt, std::nullopt, "t1"}, "t1"},
                      FolderCase{"NamesWithDotsAndSpaces", {"c.1", "my db", "..s", "t 1"}, "c.1/my db/..s/t 1"},
                      FolderCase{"ParentConnection", {"..", std::nullopt, std::nullopt, "t1"}, nullptr},
                      FolderCase{"DotTab", {"c1", std::nullopt, std::nullopt, "."}, nullptr},
                      FolderCase{"SlashInDatabase", {"c1", "a/b", std::nullopt, "t1"}, nullptr},
                      FolderCase{"AbsoluteTab", {"c1", std::nullopt, std::nullopt, "/etc"}, nullptr},
                      FolderCase{"ParentSchemaWithoutDatabase", {"c1", std::nullopt, "../x", "t1"}, nullptr},
                      FolderCase{"NulInTab", {"c1", std::nullopt, std::nullopt, kNul}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- saving and the limits -------------------------------------------------

TEST_F(Snapshots, StampIsTheLocalTime) {
  EXPECT_EQ(snapshot_stamp(kSnapshotNow), "20250101_070000");
  // From 07:00:00, 17 hours, 59 minutes and 9 seconds lead to 00:59:09 on the next local day,
  // although the UTC date is still 1 January.
  EXPECT_EQ(snapshot_stamp(kSnapshotNow + 17 * kHour + 59 * 60 + 9), "20250102_005909");
}

TEST_F(Snapshots, SameTextAsTheNewestWritesAndPrunesNothing) {
  put(kSnapshotNow - 10 * kDay, "old");
  put(kSnapshotNow - kDay, "SELECT 2");
  // Limits of zero would empty the folder if pruning ran. Both files survive, so a save of
  // unchanged text ends before the limits are applied.
  ASSERT_TRUE(save("SELECT 2", {.count = 0, .days = 0}).ok());
  EXPECT_EQ(names_in(tab_folder()), (std::vector<std::string>{"20241222_070000.sql", "20241231_070000.sql"}));
}

TEST_F(Snapshots, TextIsComparedWithTheNewestOnly) {
  put(kSnapshotNow - 2 * kDay, "SELECT 1");
  put(kSnapshotNow - kDay, "SELECT 2");
  // The text equals the older file but not the newest, so going back to an earlier version is
  // stored as a new snapshot.
  ASSERT_TRUE(save("SELECT 1").ok());
  EXPECT_EQ(names_in(tab_folder()).size(), 3u);
  EXPECT_EQ(slurp(tab_folder() / "20250101_070000.sql"), "SELECT 1");
}

TEST_F(Snapshots, TwoSavesInOneSecondLeaveTheLaterText) {
  ASSERT_TRUE(save("first").ok());
  // Stamps have a resolution of one second, so both saves use the same file name and the second
  // replaces the first.
  ASSERT_TRUE(save("second").ok());
  EXPECT_EQ(names_in(tab_folder()), std::vector<std::string>{"20250101_070000.sql"});
  EXPECT_EQ(slurp(tab_folder() / "20250101_070000.sql"), "second");
}

TEST_F(Snapshots, ContentIsWrittenUnchanged) {
  // Accented letters, a CRLF and trailing blank lines must survive: no line ending is converted
  // and nothing is trimmed.
  const std::string text = "-- \xc3\xa9t\xc3\xa9\r\nSELECT 1;\n\n";
  ASSERT_TRUE(save(text).ok());
  EXPECT_EQ(slurp(tab_folder() / "20250101_070000.sql"), text);
}

// Both lists are file names in the tab folder. Expected folders are written without the trailing
// slash, since names_in() returns bare names.
struct LimitCase {
  const char* name;
  std::vector<std::string> before;  // files (or folders, ending in "/") in the tab folder
  SnapshotLimits limits;
  std::vector<std::string> after;  // the new snapshot is 20250101_070000.sql
};

class SnapshotLimit : public Snapshots, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SnapshotLimit, LeavesExactlyTheseEntries) {
  stdfs::create_directories(tab_folder());
  for (const auto& name : GetParam().before) {
    if (name.back() == '/') {
      stdfs::create_directories(tab_folder() / name);
    } else {
      // The content differs from "new text" for all files, so the save is not skipped as a
      // duplicate of the newest one.
      spit(tab_folder() / name, "text of " + name);
    }
  }
  ASSERT_TRUE(save("new text", GetParam().limits).ok());
  auto after = GetParam().after;
  std::sort(after.begin(), after.end());
  EXPECT_EQ(names_in(tab_folder()), after);
}

// Count covers all entries, the new one included, and drops the smallest names; a folder takes up
// a place but is not deleted, so SubfolderCountsButStays ends with three. Age is in whole days and
// must exceed the limit: with 7, a file 8 days old goes and one of 7 days 23 hours stays. With 0,
// exactly one day goes and one second less stays. Names that are no valid stamp, such as 30
// February, have no age and are left to the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotLimit,
    ::testing::Values(
        LimitCase{"CountTwoDropsTheSmallestName",
                  {"20241230_070000.sql", "20241231_070000.sql"},
                  {.count = 2},
                  {"20241231_070000.sql", "20250101_070000.sql"}},
        LimitCase{"CountZeroEmptiesTheFolder", {"20241231_070000.sql"}, {.count = 0}, {}},
        LimitCase{"CountNotReachedDeletesNothing", {"20241231_070000.sql"}, {.count = 5},
                  {"20241231_070000.sql", "20250101_070000.sql"}},
        LimitCase{"StrayFileCountsAndGoesWhenOldestByName",
                  {"0notes.txt", "20241231_070000.sql"},
                  {.count = 2},
                  {"20241231_070000.sql", "20250101_070000.sql"}},
        LimitCase{"SubfolderCountsButStays",
                  {"00sub/", "20241230_070000.sql", "20241231_070000.sql"},
                  {.count = 2},
                  {"00sub", "20241231_070000.sql", "20250101_070000.sql"}},
        LimitCase{"AgeSevenDays",
                  // 8 days, 7 days 23 hours, a name that is no stamp, a stamp in the future
                  {"20241224_070000.sql", "20241224_080000.sql", "notes.sql", "20250105_000000.sql"},
                  {.days = 7},
                  {"20241224_080000.sql", "notes.sql", "20250105_000000.sql", "20250101_070000.sql"}},
        LimitCase{"AgeZeroDropsEveryStampADayOld",
                  {"20241231_070000.sql", "20241231_070001.sql", "20241231.sql"},
                  {.days = 0},
                  {"20241231_070001.sql", "20241231.sql", "20250101_070000.sql"}},
        LimitCase{"AgeReadsStampsOfAnyExtension", {"20241201_000000.txt", "20241201_000000"}, {.days = 7},
                  {"20250101_070000.sql"}},
        LimitCase{"AgeIgnoresImpossibleDates", {"20240230_000000.sql", "20241301_000000.sql"}, {.days = 1},
                  {"20240230_000000.sql", "20241301_000000.sql", "20250101_070000.sql"}},
        LimitCase{"AgeThenCount",
                  {"20241201_000000.sql", "20241230_000000.sql", "20241231_000000.sql"},
                  {.count = 2, .days = 7},
                  {"20241231_000000.sql", "20250101_070000.sql"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Snapshots, AnUnwritableTabFolderFailsAndPrunesNothing) {
  put(kSnapshotNow - 30 * kDay, "old");
  // An immutable folder takes no new entry even from root, so the save fails at writing the file
  // and must report that.
  testing::ImmutableFolder frozen(tab_folder());
  if (!frozen.active()) GTEST_SKIP() << "no immutable attribute here";
  EXPECT_FALSE(save("new", {.count = 0, .days = 0}).ok());
  EXPECT_EQ(names_in(tab_folder()).size(), 1u);
}

// ---- listing -------------------------------------------------------------

TEST_F(Snapshots, ListingOfANewTabIsEmptyAndCreatesItsFolder) {
  // Listing has a side effect: it creates the tab's folder if it is missing, unlike the summary.
  auto listed = store.get_snapshots(tab);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(stdfs::is_directory(tab_folder()));
}

TEST_F(Snapshots, ListingHasEveryFileNewestNameFirst) {
  stdfs::create_directories(tab_folder() / "sub");
  spit(tab_folder() / "20250101_120000.sql", "a");
  spit(tab_folder() / "20250102_120000.sql", "b");
  spit(tab_folder() / "z.txt", "c");
  spit(dir.path() / "outside.sql", "d");
  stdfs::create_symlink(dir.path() / "outside.sql", tab_folder() / "linked.sql");
  auto listed = store.get_snapshots(tab);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> stamps;
  for (const auto& s : *listed) stamps.push_back(s.timestamp);
  // The timestamp is the file name without its extension, whether or not it is a real stamp.
  // Sorting is by name in descending order, so letters come before digits. A link to a file is
  // listed, while the folder "sub" is not.
  EXPECT_EQ(stamps, (std::vector<std::string>{"z", "linked", "20250102_120000", "20250101_120000"}));
  EXPECT_EQ(listed->at(2).path, (tab_folder() / "20250102_120000.sql").string());
}

TEST_F(Snapshots, WhatAnInterruptedWriteLeftIsNotListedAndGoes) {
  ASSERT_TRUE(save("kept").ok());
  // A writer that is gone, and this process (whose write may be running).
  pid_t gone = fork();
  // The child ends at once and is reaped by waitpid, which yields the id of a process that no
  // longer exists.
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // Temporary names carry the id of the writing process followed by a number; the id is what tells
  // an abandoned file from one still being written.
  const std::string stale = ".20250101_070000.sql.tmp-" + std::to_string(gone) + "-0";
  const std::string ours = ".20250101_070000.sql.tmp-" + std::to_string(getpid()) + "-7";
  spit(tab_folder() / stale, "half");
  spit(tab_folder() / ours, "half");
  auto listed = store.get_snapshots(tab);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).timestamp, "20250101_070000");
  // Listing deleted the file of the dead process and kept the one with our own id, since removing
  // that could break a write in progress.
  EXPECT_EQ(names_in(tab_folder()), (std::vector<std::string>{ours, "20250101_070000.sql"}));
  auto summary = store.get_all_snapshots_summary();
  ASSERT_TRUE(summary.ok()) << summary.error();
  ASSERT_EQ(summary->size(), 1u);
  // The summary leaves the remaining temporary file out of its count as well.
  EXPECT_EQ(summary->at(0).snapshot_count, 1u);
}

// ---- reading ---------------------------------------------------------------

TEST_F(Snapshots, ReadGivesBackAListedSnapshot) {
  ASSERT_TRUE(save("SELECT 42").ok());
  auto listed = store.get_snapshots(tab);
  ASSERT_EQ(listed->size(), 1u);
  // A path from the listing can be handed back to read_snapshot() as it is; callers need not build
  // paths themselves.
  auto text = store.read_snapshot(listed->at(0).path);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "SELECT 42");
  // Dots that resolve inside are fine.
  text = store.read_snapshot((tab_folder() / ".." / "t1" / "." / "20250101_070000.sql").string());
  ASSERT_TRUE(text.ok()) << text.error();
}

struct ReadCase {
  const char* name;
  std::string path;  // "@" stands for the data folder
  const char* error;
};

class SnapshotRead : public Snapshots, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SnapshotRead, IsRefused) {
  // The tree holds targets outside snapshots/ that really exist, so a refusal cannot come from a
  // missing file. Two links lead out of it: escape.sql as a file and c2 as a folder.
  stdfs::create_directories(tab_folder());
  stdfs::create_directories(dir.path() / "snapshots2");
  spit(dir.path() / "connections.json", "[{\"password\": \"secret\"}]");
  spit(dir.path() / "snapshots2" / "x.sql", "not a snapshot");
  spit(tab_folder() / "bad.sql", "\xff\xfe");
  stdfs::create_symlink(dir.path() / "connections.json", tab_folder() / "escape.sql");
  stdfs::create_symlink(dir.path() / "snapshots2", root() / "c2");

  std::string path = GetParam().path;
  if (path.starts_with("@")) path = dir.path().string() + path.substr(1);
  auto text = store.read_snapshot(path);
  // On an unexpected success the message prints the text that was read, which shows which file was
  // reached.
  ASSERT_FALSE(text.ok()) << *text;
  EXPECT_EQ(text.error(), GetParam().error);
}

constexpr const char* kOutside = "The path is not inside the snapshots folder";

// The path is judged after dots and links are resolved, and by whole folder names: "snapshots2"
// begins with the same letters but is outside. A missing file outside gives the same message as an
// existing one, so the answer does not tell whether it exists. Errors about the file itself appear
// only for paths inside. A path cut at its NUL would name bad.sql and give the UTF-8 error
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotRead,
    ::testing::Values(ReadCase{"ParentOfSnapshots", "@/snapshots/../connections.json", kOutside},
                      ReadCase{"DeepParents", "@/snapshots/c1/t1/../../../connections.json", kOutside},
                      ReadCase{"SymlinkPointingOutside", "@/snapshots/c1/t1/escape.sql", kOutside},
                      ReadCase{"SymlinkedFolderPointingOutside", "@/snapshots/c2/x.sql", kOutside},
                      ReadCase{"SiblingFolderWithCommonPrefix", "@/snapshots2/x.sql", kOutside},
                      ReadCase{"HomeFile", "/etc/passwd", kOutside},
                      ReadCase{"TheSnapshotsFolderItself", "@/snapshots", kOutside},
                      ReadCase{"MissingFileOutside", "@/missing.sql", kOutside},
                      ReadCase{"Empty", "", kOutside},
                      ReadCase{"NulByte", std::string("@/snapshots/c1/t1/bad.sql\0/../../x", 33), kOutside},
                      ReadCase{"MissingFileInside", "@/snapshots/c1/t1/none.sql", "No such file or directory"},
                      ReadCase{"FolderInside", "@/snapshots/c1", "Is a directory"},
                      ReadCase{"NotUtf8", "@/snapshots/c1/t1/bad.sql", "stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Snapshots, ReadWithoutSnapshotsFolderIsRefused) {
  spit(dir.path() / "connections.json", "[]");
  // As plain text this path reduces to connections.json, but the snapshots folder it passes
  // through does not exist. With no folder to be inside of, the answer is the same refusal.
  auto text = store.read_snapshot((dir.path() / "snapshots" / ".." / "connections.json").string());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), kOutside);
}

// ---- summary depth table ---------------------------------------------------

struct DepthCase {
  const char* name;
  const char* folder;  // below snapshots/
  SnapshotSummary expected;
};

class SnapshotSummaryDepth : public Snapshots, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(SnapshotSummaryDepth, NamesTheFolderLevels) {
  const stdfs::path folder = root() / GetParam().folder;
  stdfs::create_directories(folder);
  // Two files end in ".sql" and count; the other two do not, because the extension is compared
  // with its case. The expected count of 2 rests on this.
  spit(folder / "20250101_120000.sql", "a");
  spit(folder / "20250102_120000.sql", "b");
  spit(folder / "notes.txt", "not counted");
  spit(folder / "upper.SQL", "not counted");
  auto list = store.get_all_snapshots_summary();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  // Comparing the JSON covers all fields in one check and shows an absent database as null,
  // distinct from an empty name.
  EXPECT_EQ(to_json_compact(list->at(0)), to_json_compact(GetParam().expected));
}

// The count and the last stamp are fixed, because the test puts the same files into the folder in
// all cases.
SnapshotSummary summary(std::string tab, std::string conn, OptText db, OptText schema) {
  return SnapshotSummary{std::move(tab), std::move(conn), std::move(db), std::move(schema), 2, "20250102_120000"};
}

// The first level is the connection and the last the tab; what lies between is database, then
// schema. With one level the same name serves as both. With five the middle has no clear meaning,
// so database and schema stay empty while the tab is still reported. A level that is not UTF-8
// becomes an empty name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotSummaryDepth,
    ::testing::Values(DepthCase{"OneLevel", "t1", summary("t1", "t1", std::nullopt, std::nullopt)},
                      DepthCase{"TwoLevels", "c1/t1", summary("t1", "c1", std::nullopt, std::nullopt)},
                      DepthCase{"ThreeLevels", "c1/db/t1", summary("t1", "c1", "db", std::nullopt)},
                      DepthCase{"FourLevels", "c1/db/s/t1", summary("t1", "c1", "db", "s")},
                      DepthCase{"FiveLevels", "c1/a/b/c/t1", summary("t1", "c1", std::nullopt, std::nullopt)},
                      DepthCase{"NameNotUtf8", "c\xff/t1", summary("t1", "", std::nullopt, std::nullopt)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Snapshots, SummaryWithoutSnapshotsFolderIsEmptyAndCreatesNothing) {
  auto list = store.get_all_snapshots_summary();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());
  // Asking for the summary must not create the root folder, so a user who never saved a snapshot
  // gets none.
  EXPECT_FALSE(stdfs::exists(root()));
}

TEST_F(Snapshots, SummaryIsMostRecentFirstWithEmptyOnesLast) {
  auto file = [&](const std::string& rel, const std::string& name) {
    stdfs::create_directories(root() / rel);
    spit(root() / rel / name, "x");
  };
  // The folders are filled out of order on purpose, and c2/new gets its later stamp first, so
  // neither the order of the list nor lastSnapshot can come from the order of writing.
  file("c1/old", "20240101_000000.sql");
  file("c1/only-text", "a.txt");            // no summary
  file("c1/bad-names", "\xff.sql");          // a summary without stems
  file("c2/new", "20250101_000000.sql");
  file("c2/new", "20240601_000000.sql");
  file("", "20990101_000000.sql");           // files in the root make no summary
  // If links were followed, the tabs of c1 would show up a second time under c3.
  stdfs::create_directory_symlink(root() / "c1", root() / "c3");  // linked folders are not walked
  auto list = store.get_all_snapshots_summary();
  ASSERT_TRUE(list.ok()) << list.error();
  std::string text;
  for (const auto& s : *list) text += to_json_compact(s) + "\n";
  // Tabs are ordered by their last stamp, newest first, and those without one come last. bad-names
  // has a .sql file, so it is listed, but its stem is not UTF-8 and is not counted: 0 and null.
  // only-text has no .sql file and is missing.
  EXPECT_EQ(text,
            R"({"tabId":"new","connectionId":"c2","database":null,"schema":null,"snapshotCount":2,"lastSnapshot":"20250101_000000"}
{"tabId":"old","connectionId":"c1","database":null,"schema":null,"snapshotCount":1,"lastSnapshot":"20240101_000000"}
{"tabId":"bad-names","connectionId":"c1","database":null,"schema":null,"snapshotCount":0,"lastSnapshot":null}
)");
}

TEST_F(Snapshots, SavedWithEmptyConnectionIsSummarizedUnderTheTabName) {
  // An empty connection adds no folder, so the file lands in snapshots/t1. The summary sees only
  // the folders and cannot tell that the connection was empty, so it reports the tab's name for
  // both.
  SnapshotTab bare{"", std::nullopt, std::nullopt, "t1"};
  ASSERT_TRUE(store.save_snapshot(bare, "SELECT 1", {}, kSnapshotNow).ok());
  auto list = store.get_all_snapshots_summary();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).connection_id, "t1");
  EXPECT_EQ(list->at(0).tab_id, "t1");
}

}  // namespace
}  // namespace kavrin::workspace
