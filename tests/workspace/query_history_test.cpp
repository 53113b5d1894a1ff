// The query history file and its retention rules.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "models/record_io.hpp"
#include "support/temp_dir.hpp"
#include "workspace/query_history.hpp"

namespace kavrin::workspace {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// 2025-06-01T12:00:00Z, the instant every retention case takes as now.
const rfc3339::Instant kRetentionNow = *rfc3339::parse("2025-06-01T12:00:00Z");

// The default stamp lies one minute before kRetentionNow, so an entry made without a stamp passes
// the lifetime rules used here. Cases about age pass their own.
QueryHistoryEntry entry(std::string id, std::string connection, std::string stamp = "2025-06-01T11:59:00.000Z") {
  QueryHistoryEntry e;
  e.id = std::move(id);
  e.query = "SELECT 1";
  e.timestamp = std::move(stamp);
  e.connection_id = std::move(connection);
  e.status = "success";
  return e;
}

// Reduces entries to their ids in list order, so a comparison checks both which entries remain and
// how they are ordered.
std::vector<std::string> ids(const std::vector<QueryHistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// Settings come from JSON text, so a case names only the keys it is about and the reader fills in
// the rest.
AppSettings settings_from(const char* json) { return from_json_value<AppSettings>(Json::parse(json)).value(); }

// ---- retention table ------------------------------------------------------

struct RetentionCase {
  // The name becomes part of the test's name, so it must be unique within the table and use only
  // letters, digits and underscores.
  const char* name;
  // JSON text for settings_from, parsed when the case runs.
  const char* settings;
  std::vector<QueryHistoryEntry> before;  // oldest first; the last one is the new entry
  // The ids expected to remain, in their original order; an empty list means that nothing is left.
  std::vector<std::string> kept;
};

// Runs one test body for each row of the table below.
class HistoryRetention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(HistoryRetention, KeepsExactlyTheseEntries) {
  // The parameter is const and retention edits the list in place, so the case works on a copy.
  auto entries = GetParam().before;
  // The current time is passed in rather than read from a clock, so the age limits give the same
  // result on any day.
  apply_history_retention(entries, settings_from(GetParam().settings), kRetentionNow);
  EXPECT_EQ(ids(entries), GetParam().kept);
}

// The text names only the total switch; the other two keep what the reader gives for absent keys.
const char* kAllSwitchesOff = R"({"enableHistoryRetentionTotal": false})";
// With kRetentionNow the cutoff is 2025-05-31T12:00:00Z.
const char* kOneDay = R"({"enableHistoryRetentionLifetime": true, "historyMaxLifetimeDays": 1})";

// An entry exactly at the cutoff stays and one a millisecond older goes, while an unreadable stamp
// stays. Offsets are applied first: 19:00+07:00 is 12:00Z, just on the one-day cutoff. One day,
// two hours and three minutes before now is 09:57Z on 31 May. The lifetime rule runs first: with
// one entry per connection, the stale A2 goes before counting, so A1 remains; counting first would
// have kept A2 and then lost both. A count limit of 0 empties the list, but a lifetime of 0
// removes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRetention,
    ::testing::Values(
        RetentionCase{"PerConnectionKeepsNewestTwo",
                      R"({"enableHistoryRetentionPerConnection": true, "historyMaxPerConnection": 2})",
                      {entry("A1", "A"), entry("B1", "B"), entry("A2", "A"), entry("A3", "A"), entry("B2", "B")},
                      {"B1", "A2", "A3", "B2"}},
        RetentionCase{"PerConnectionWithoutLimitDoesNothing", R"({"enableHistoryRetentionPerConnection": true})",
                      {entry("A1", "A"), entry("A2", "A"), entry("A3", "A")},
                      {"A1", "A2", "A3"}},
        RetentionCase{"PerConnectionZeroRemovesAllWithTheNewOne",
                      R"({"enableHistoryRetentionPerConnection": true, "historyMaxPerConnection": 0})",
                      {entry("A1", "A"), entry("B1", "B")},
                      {}},
        RetentionCase{"PerConnectionSwitchOffIgnoresLimit",
                      R"({"enableHistoryRetentionPerConnection": false, "historyMaxPerConnection": 1})",
                      {entry("A1", "A"), entry("A2", "A")},
                      {"A1", "A2"}},
        RetentionCase{"PerConnectionIdsAreCaseSensitive",
                      R"({"enableHistoryRetentionPerConnection": true, "historyMaxPerConnection": 1})",
                      {entry("a1", "a"), entry("A1", "A"), entry("a2", "a")},
                      {"A1", "a2"}},
        RetentionCase{"PositionNotStampDecidesNewest",
                      R"({"enableHistoryRetentionPerConnection": true, "historyMaxPerConnection": 1})",
                      {entry("A1", "A", "2025-06-01T11:59:00Z"), entry("A2", "A", "2025-06-01T08:00:00Z")},
                      {"A2"}},
        RetentionCase{"TotalZeroLeavesEmptyList", R"({"enableHistoryRetentionTotal": true, "historyMaxTotal": 0})",
                      {entry("A1", "A"), entry("A2", "A")},
                      {}},
        RetentionCase{"TotalDropsOldest", R"({"enableHistoryRetentionTotal": true, "historyMaxTotal": 2})",
                      {entry("e1", "A"), entry("e2", "B"), entry("e3", "A"), entry("e4", "C")},
                      {"e3", "e4"}},
        RetentionCase{"TotalSwitchOffKeepsUpToTheFixedLimit",
                      R"({"enableHistoryRetentionTotal": false, "historyMaxTotal": 1})",
                      {entry("e1", "A"), entry("e2", "A")},
                      {"e1", "e2"}},
        RetentionCase{"LifetimeOfOneDay",
                      kOneDay,
                      {entry("old25h", "A", "2025-05-31T11:00:00Z"), entry("atCutoff", "A", "2025-05-31T12:00:00Z"),
                       entry("notADate", "A", "yesterday"), entry("justBefore", "A", "2025-05-31T11:59:59.999Z"),
                       entry("fresh", "A")},
                      {"atCutoff", "notADate", "fresh"}},
        RetentionCase{"LifetimeComparesInstantsNotOffsetTexts",
                      kOneDay,
                      {entry("plus7AtCutoff", "A", "2025-05-31T19:00:00+07:00"),
                       entry("plus7Before", "A", "2025-05-31T18:59:59+07:00"),
                       entry("minus5After", "A", "2025-05-31T07:00:01-05:00")},
                      {"plus7AtCutoff", "minus5After"}},
        RetentionCase{"LifetimeRemovesTheNewEntryItself", kOneDay,
                      {entry("fresh", "A"), entry("newButOld", "B", "2020-01-01T07:00:00+07:00")},
                      {"fresh"}},
        RetentionCase{"LifetimeOfZeroRemovesNothing",
                      R"({"enableHistoryRetentionLifetime": true, "historyMaxLifetimeDays": 0,
                          "historyMaxLifetimeHours": 0})",
                      {entry("ancient", "A", "1990-01-01T00:00:00Z")},
                      {"ancient"}},
        RetentionCase{"LifetimeSwitchOffRemovesNothing",
                      R"({"enableHistoryRetentionLifetime": false, "historyMaxLifetimeMinutes": 1})",
                      {entry("ancient", "A", "1990-01-01T00:00:00Z")},
                      {"ancient"}},
        RetentionCase{"LifetimeSumsDaysHoursMinutes",
                      R"({"enableHistoryRetentionLifetime": true, "historyMaxLifetimeDays": 1,
                          "historyMaxLifetimeHours": 2, "historyMaxLifetimeMinutes": 3})",
                      {entry("past", "A", "2025-05-31T09:56:59Z"), entry("at", "A", "2025-05-31T09:57:00Z")},
                      {"at"}},
        RetentionCase{"HugestLifetimeDoesNotWrap",
                      R"({"enableHistoryRetentionLifetime": true, "historyMaxLifetimeDays": 4294967295,
                          "historyMaxLifetimeHours": 4294967295, "historyMaxLifetimeMinutes": 4294967295})",
                      {entry("yearOne", "A", "0001-01-01T00:00:00Z"), entry("now", "A")},
                      {"yearOne", "now"}},
        RetentionCase{"LifetimeRunsBeforePerConnection",
                      R"({"enableHistoryRetentionLifetime": true, "historyMaxLifetimeDays": 1,
                          "enableHistoryRetentionPerConnection": true, "historyMaxPerConnection": 1})",
                      {entry("A1", "A"), entry("A2stale", "A", "2025-01-01T00:00:00Z"), entry("B1", "B")},
                      {"A1", "B1"}},
        RetentionCase{"NoSettingsKeepsUnderTheFixedLimit", "{}", {entry("A1", "A"), entry("A2", "A")},
                      {"A1", "A2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Even with the total switch off, a fixed limit of 1000 applies.
TEST(HistoryRetentionLimit, FixedLimitOfAThousandHoldsWithTheSwitchOff) {
  std::vector<QueryHistoryEntry> entries;
  // The stamps are all the same, so only the position in the list can decide which entries are the
  // oldest.
  for (int i = 0; i < 1500; ++i) entries.push_back(entry("e" + std::to_string(i), "A"));
  apply_history_retention(entries, settings_from(kAllSwitchesOff), kRetentionNow);
  ASSERT_EQ(entries.size(), 1000u);
  // 1500 - 1000 = 500 entries go from the front, so e500 is the first one left.
  EXPECT_EQ(entries.front().id, "e500");
  EXPECT_EQ(entries.back().id, "e1499");
}

// ---- the file -------------------------------------------------------------

class HistoryFile : public ::testing::Test {
 protected:
  // These paths spell out the names the store uses below its data folder, so renaming them there
  // makes the file checks fail.
  std::filesystem::path folder() const { return dir.path() / "history"; }
  std::filesystem::path file() const { return folder() / "query-history.json"; }
  std::filesystem::path backup() const { return folder() / "query-history.json.bak"; }

  // Must stand before `store`, which is constructed from its path.
  TempDir dir;
  QueryHistoryStore store{dir.path()};
  // The switch is off, so historyMaxTotal has no effect and only the fixed limit of 1000 applies
  // to the file tests.
  AppSettings defaults = settings_from(R"({"enableHistoryRetentionTotal": false, "historyMaxTotal": 1000})");
};

TEST_F(HistoryFile, FirstAddCreatesFolderAndWritesAllNineKeysIndented) {
  // The input has two keys, `database` and `schema`, that must not reach the file, and leaves out
  // `errorMessage`, which must appear there as null.
  auto e = from_json_value<QueryHistoryEntry>(Json::parse(R"({
      "id": "h1", "query": "SELECT 1", "timestamp": "2025-06-01T11:59:00.000Z", "connectionId": "c1",
      "durationMs": 12, "status": "success", "affectedRows": 3, "scriptId": "tab-1",
      "database": "shop", "schema": "public"})"));
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_TRUE(store.add(*e, defaults, kRetentionNow).ok());
  // Compares the whole text, which fixes the key order, the two-space indent and the lack of a
  // final newline.
  EXPECT_EQ(slurp(file()), R"([
  {
    "id": "h1",
    "query": "SELECT 1",
    "timestamp": "2025-06-01T11:59:00.000Z",
    "connectionId": "c1",
    "durationMs": 12,
    "status": "success",
    "affectedRows": 3,
    "scriptId": "tab-1",
    "errorMessage": null
  }
])");
}

// A missing file is an empty history and no error. Reading creates the folder but not the file.
TEST_F(HistoryFile, ReadsWithoutFileAnswerEmptyAndCreateTheFolder) {
  auto all = store.get_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  // Clearing when there is nothing to delete also succeeds.
  EXPECT_TRUE(store.clear().ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(HistoryFile, ClearDeletesTheFileAndKeepsTheFolder) {
  ASSERT_TRUE(store.add(entry("h1", "c1"), defaults, kRetentionNow).ok());
  ASSERT_TRUE(store.clear().ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  // An add after clearing starts a new list, so no older entry may come back from memory.
  ASSERT_TRUE(store.add(entry("h2", "c1"), defaults, kRetentionNow).ok());
  EXPECT_EQ(ids(*store.get_all()), std::vector<std::string>{"h2"});
}

// Covers the near misses: a different case, no script id at all and an empty one.
TEST_F(HistoryFile, ForTabMatchesScriptIdExactly) {
  // nullopt leaves the entry without a tab, which is not the same as an empty tab id.
  auto with_tab = [](std::string id, std::optional<std::string> tab) {
    auto e = entry(std::move(id), "c1");
    e.script_id = std::move(tab);
    return e;
  };
  for (auto e : {with_tab("h1", "t1"), with_tab("h2", std::nullopt), with_tab("h3", "T1"), with_tab("h4", "t1"),
                 with_tab("h5", "")})
    ASSERT_TRUE(store.add(e, defaults, kRetentionNow).ok());
  // "T1" is not "t1", and the matches keep the order in which they were added.
  EXPECT_EQ(ids(*store.get_for_tab("t1")), (std::vector<std::string>{"h1", "h4"}));
  // An empty tab id finds only h5; h2, which has no script id, does not match.
  EXPECT_EQ(ids(*store.get_for_tab("")), std::vector<std::string>{"h5"});
  EXPECT_TRUE(store.get_for_tab("none")->empty());
}

// Retention counts the new entry as well: 1500 + 1 - 1000 = 501 entries are dropped, so the list
// starts at e501.
TEST_F(HistoryFile, AddPrunesAFileOfFifteenHundredToTheNewestThousand) {
  std::vector<QueryHistoryEntry> entries;
  for (int i = 0; i < 1500; ++i) entries.push_back(entry("e" + std::to_string(i), "A"));
  std::filesystem::create_directories(folder());
  // Written directly, because adding the entries through the store would have pruned them on the
  // way.
  spit(file(), to_json_pretty(entries));
  ASSERT_TRUE(store.add(entry("new", "A"), settings_from(kAllSwitchesOff), kRetentionNow).ok());
  auto all = store.get_all();
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().id, "e501");
  EXPECT_EQ(all->back().id, "new");
}

// The file holds 1200 entries, above the fixed limit, so pruning during a read would show up both
// in the count and in the text.
TEST_F(HistoryFile, ReadingNeverPrunes) {
  std::vector<QueryHistoryEntry> entries;
  for (int i = 0; i < 1200; ++i) entries.push_back(entry("e" + std::to_string(i), "A"));
  std::filesystem::create_directories(folder());
  spit(file(), to_json_pretty(entries));
  EXPECT_EQ(store.get_all()->size(), 1200u);
  // The text must be unchanged too, so reading does not write the list back.
  EXPECT_EQ(slurp(file()), to_json_pretty(entries));
}

// A file content that cannot be read as a history, with the name its test gets.
struct BrokenFileCase {
  const char* name;
  std::string content;
};

// Takes the folder and the store from HistoryFile and adds the parameter, so each case starts in
// its own temporary folder.
class HistoryBrokenFile : public HistoryFile, public ::testing::WithParamInterface<BrokenFileCase> {};

// Reading reports the problem and changes nothing. Adding instead moves on: it keeps the old text
// as the backup and starts a new list, so a damaged file does not block new history.
TEST_P(HistoryBrokenFile, ReadsFailAndTheNextAddKeepsTheOldTextAside) {
  std::filesystem::create_directories(folder());
  spit(file(), GetParam().content);
  auto all = store.get_all();
  ASSERT_FALSE(all.ok());
  // The error has to say where in the text the reading stopped.
  EXPECT_NE(all.error().find("line"), std::string::npos) << all.error();
  EXPECT_FALSE(store.get_for_tab("t1").ok());
  // The failed reads must leave the file as it was, since the backup made below is taken from it.
  EXPECT_EQ(slurp(file()), GetParam().content);

  ASSERT_TRUE(store.add(entry("h1", "c1"), defaults, kRetentionNow).ok());
  // The backup holds the same bytes, not a parsed and rewritten form.
  EXPECT_EQ(slurp(backup()), GetParam().content);
  // Nothing is rescued from the broken text; the new list has only the added entry.
  EXPECT_EQ(ids(*store.get_all()), std::vector<std::string>{"h1"});
}

// The cases break at different depths: bad syntax, no text, a wrong outer type, a missing field
// and a key given twice. A file of zero bytes counts as broken, while a missing file counts as
// empty.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryBrokenFile,
                         ::testing::Values(BrokenFileCase{"InvalidJson", "[{\"id\": oops"},
                                           BrokenFileCase{"ZeroBytes", ""},
                                           BrokenFileCase{"NotAnArray", "{\"id\": \"h0\"}"},
                                           BrokenFileCase{"EntryWithoutQuery",
                                                          R"([{"id": "h0", "timestamp": "x", "connectionId": "c",
"durationMs": 1, "status": "s", "affectedRows": 0}])"},
                                           BrokenFileCase{"RepeatedKey",
                                                          R"([{"id": "h0", "id": "h1", "query": "q", "timestamp": "x",
"connectionId": "c", "durationMs": 1, "status": "s", "affectedRows": 0}])"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only one backup is kept, so a second broken file overwrites the text saved from the first. The
// word "second" is not valid JSON, which is what makes the add create a backup.
TEST_F(HistoryFile, ABackupReplacesTheOlderBackup) {
  std::filesystem::create_directories(folder());
  spit(backup(), "first");
  spit(file(), "second");
  ASSERT_TRUE(store.add(entry("h1", "c1"), defaults, kRetentionNow).ok());
  EXPECT_EQ(slurp(backup()), "second");
}

// Unlike broken JSON, bytes that are not UTF-8 make the add fail as well: no backup is made and
// the file is not replaced.
TEST_F(HistoryFile, TextThatIsNotUtf8FailsEveryCallAndIsLeftAlone) {
  std::filesystem::create_directories(folder());
  // The byte 0xFF cannot occur in UTF-8. The hex escape ends at the next backslash; a hex digit
  // there would become part of it.
  const std::string bad = "[\"\xff\"]";
  spit(file(), bad);
  EXPECT_FALSE(store.get_all().ok());
  EXPECT_FALSE(store.add(entry("h1", "c1"), defaults, kRetentionNow).ok());
  EXPECT_EQ(slurp(file()), bad);
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(HistoryFile, UncreatableFolderFailsWithTheSystemText) {
  // A regular file stands where the data folder should be, so the history folder cannot be created
  // below it.
  spit(dir.path() / "data-file", "x");
  QueryHistoryStore broken(dir.path() / "data-file");
  auto all = broken.get_all();
  ASSERT_FALSE(all.ok());
  // This is the POSIX text for ENOTDIR, passed on without a prefix.
  EXPECT_EQ(all.error(), "Not a directory");
  // Adding needs the same folder, so it fails as well.
  EXPECT_FALSE(broken.add(entry("h1", "c1"), defaults, kRetentionNow).ok());
}

// An add reads the file, appends and writes it back, so overlapping adds on one store have to take
// turns or entries vanish. The 8 * 125 = 1000 entries just fill the fixed limit; with more,
// retention would drop some and the counts below would fail.
TEST_F(HistoryFile, ConcurrentAddsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The id is the thread number, a dash and a counter, such as "3-17". The check below reads
        // the thread from the first character, so kThreads must not exceed 10.
        auto e = entry(std::to_string(t) + "-" + std::to_string(i), "c" + std::to_string(t));
        EXPECT_TRUE(store.add(e, defaults, kRetentionNow).ok());
      }
    });
  }
  // All the threads must finish before the file is read.
  for (auto& th : threads) th.join();

  // Parses the file itself instead of asking the store, so the check covers what was really
  // written.
  auto parsed = from_json_text<std::vector<QueryHistoryEntry>>(slurp(file()));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->size(), size_t{kThreads * kPerThread});
  std::set<std::string> seen;
  // The counter expected next from each thread, starting at 0.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : *parsed) {
    seen.insert(e.id);
    // Each thread's entries appear in the order it added them.
    int t = e.id[0] - '0';
    // Entries of different threads may mix freely: "0-0", "3-0", "0-1" passes, but "0-1" before
    // "0-0" does not.
    EXPECT_EQ(e.id, std::to_string(t) + "-" + std::to_string(next[t]++));
  }
  // The set drops repeated ids, so an equal size shows that no entry was written twice.
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
  // No temporary file was left behind.
  size_t files = 0;
  // The count of one also rules out a backup, so no add took a half-written file for a broken one.
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(folder())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace kavrin::workspace
