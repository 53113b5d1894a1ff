// The history, session and snapshot commands through the dispatcher, over a
// settings file in a temporary folder.
#include <gtest/gtest.h>

#include "support/store_commands_fixture.hpp"

namespace kavrin::commands {
namespace {

namespace stdfs = std::filesystem;
using testing::slurp;
using testing::spit;

// Adds a ready-made history entry to the shared store fixture; tests alter a copy of it to get one
// special case each.
class HistoryCommands : public testing::StoreCommandsFixture {
 protected:
  // Holds a value for each field the tests look at. The timestamp lies far in the future, so the
  // entry isn't old by any present clock. "database" and "schema" are sent as well, although
  // neither is kept.
  Json history_entry(const std::string& id) {
    return {{"id", id},           {"query", "SELECT 1"}, {"timestamp", "2999-01-01T00:00:00.000Z"},
            {"connectionId", "c1"}, {"durationMs", 5},     {"status", "success"},
            {"affectedRows", 1},    {"scriptId", "t1"},    {"database", "shop"},
            {"schema", "public"}};
  }
};

TEST_F(HistoryCommands, HistoryAddReadFilterAndClear) {
  EXPECT_EQ(answer("get_query_history"), "ok []");
  EXPECT_EQ(answer("add_query_history", {{"entry", history_entry("h1")}}), "ok null");
  Json other = history_entry("h2");
  // Without a scriptId the entry belongs to no tab, so the lookup for t1 below must return h1
  // alone.
  other["scriptId"] = nullptr;
  EXPECT_EQ(answer("add_query_history", {{"entry", other}}), "ok null");
  // The stored form differs from what was sent: database and schema are gone, and the missing
  // errorMessage is filled in as null. Keys come in a fixed order, since the comparison is on
  // text.
  const std::string h1 =
      R"({"id":"h1","query":"SELECT 1","timestamp":"2999-01-01T00:00:00.000Z","connectionId":"c1","durationMs":5,)"
      R"("status":"success","affectedRows":1,"scriptId":"t1","errorMessage":null})";
  EXPECT_EQ(answer("get_query_history_for_tab", {{"tabId", "t1"}}), "ok [" + h1 + "]");
  EXPECT_EQ(answer("get_query_history_for_tab", {{"tabId", "t9"}}), "ok []");
  // "shop" is the entry's database name; its absence shows that the field is dropped before
  // writing and not merely hidden when reading.
  EXPECT_EQ(slurp(dir / "history" / "query-history.json").find("shop"), std::string::npos);
  EXPECT_EQ(answer("clear_query_history"), "ok null");
  EXPECT_EQ(answer("get_query_history"), "ok []");
}

// The settings are written after the fixture is built, so the limit works only if an add looks at
// the current settings. With a maximum of 1, adding h1 and then h2 leaves h2: the older entry
// goes.
TEST_F(HistoryCommands, HistoryRetentionFollowsTheSettingsOfEachAdd) {
  AppSettings s = settings->load_settings_without_secret();
  s.enable_history_retention_total = true;
  s.history_max_total = 1;
  ASSERT_TRUE(settings->write_settings(s).ok());
  answer("add_query_history", {{"entry", history_entry("h1")}});
  answer("add_query_history", {{"entry", history_entry("h2")}});
  // Cuts off the three characters of "ok " to get at the JSON.
  auto got = Json::parse(answer("get_query_history").substr(3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], "h2");
}

TEST_F(HistoryCommands, HistoryEntryWithBadCountIsRefusedAndNothingChanges) {
  ASSERT_EQ(answer("add_query_history", {{"entry", history_entry("h1")}}), "ok null");
  // The file's whole text is the reference: a refused add must not even rewrite it differently.
  const std::string before = slurp(dir / "history" / "query-history.json");
  // A fraction, a negative number and a number in quotes each fail as a duration. Only the "err "
  // prefix is compared, so the wording may change.
  for (Json bad : {Json(12.5), Json(-1), Json("5")}) {
    Json e = history_entry("h2");
    e["durationMs"] = bad;
    EXPECT_EQ(answer("add_query_history", {{"entry", e}}).substr(0, 4), "err ") << bad;
  }
  Json no_query = history_entry("h3");
  no_query.erase("query");
  EXPECT_EQ(answer("add_query_history", {{"entry", no_query}}).substr(0, 4), "err ");
  // The tab lookup doesn't fall back to the full history when tabId is missing or null; both are
  // errors.
  EXPECT_EQ(answer("get_query_history_for_tab").substr(0, 4), "err ");
  EXPECT_EQ(answer("get_query_history_for_tab", {{"tabId", nullptr}}).substr(0, 4), "err ");
  EXPECT_EQ(slurp(dir / "history" / "query-history.json"), before);
}

TEST_F(HistoryCommands, SessionSaveAndLoad) {
  EXPECT_EQ(answer("load_session"), "ok null");
  // "pagination" is not part of a stored tab and disappears on loading, while metadata passes
  // through with its own key order, b before a. Fields that weren't sent come back as null.
  Json tab = {{"id", "t1"}, {"title", "Q"}, {"tabType", "sql_query"}, {"connectionId", "c1"},
              {"metadata", {{"b", 1}, {"a", 2}}}, {"pagination", {{"page", 1}}}};
  ASSERT_EQ(answer("save_session", {{"state", {{"tabs", {tab}}}}}), "ok null");
  EXPECT_EQ(answer("load_session"),
            R"(ok {"tabs":[{"id":"t1","title":"Q","tabType":"sql_query","connectionId":"c1","content":null,)"
            R"("filePath":null,"metadata":{"b":1,"a":2},"cursorPosition":null}],"activeTabId":null})");
  const std::string before = slurp(dir / "sessions" / "auto-session.json");
  // One bad tab spoils the whole save: the valid tab beside it isn't written either, and the
  // earlier session file stays.
  Json broken = tab;
  broken["connectionId"] = nullptr;
  EXPECT_EQ(answer("save_session", {{"state", {{"tabs", {tab, broken}}}}}).substr(0, 4), "err ");
  EXPECT_EQ(slurp(dir / "sessions" / "auto-session.json"), before);
}

TEST_F(HistoryCommands, SnapshotsSaveListReadAndSummarize) {
  Json args = {{"tabId", "t1"}, {"connectionId", "c1"}, {"database", "db"}, {"schema", nullptr},
               {"content", "SELECT 7"}, {"limit", 5}};
  ASSERT_EQ(answer("save_snapshot", args), "ok null");
  auto listed = Json::parse(answer("get_snapshots", {{"tabId", "t1"}, {"connectionId", "c1"}, {"database", "db"}})
                                .substr(3));
  ASSERT_EQ(listed.size(), 1u);
  const std::string path = listed[0]["path"];
  // Folders nest as connection, database, tab; the null schema adds no level.
  EXPECT_EQ(stdfs::path(path).parent_path(), dir / "snapshots" / "c1" / "db" / "t1");
  EXPECT_EQ(answer("read_snapshot", {{"path", path}}), "ok \"SELECT 7\"");
  auto summary = Json::parse(answer("get_all_snapshots_summary").substr(3));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["database"], "db");
  EXPECT_EQ(summary[0]["snapshotCount"], 1);

  // The target really exists, so the refusal below is about its place and not about a missing
  // file. The path begins with the snapshots folder and leaves it again through "..".
  spit(dir / "connections.json", "[]");
  EXPECT_EQ(answer("read_snapshot", {{"path", (dir / "snapshots" / ".." / "connections.json").string()}}),
            "err The path is not inside the snapshots folder");
  Json bad = args;
  bad["limitDays"] = -1;
  EXPECT_EQ(answer("save_snapshot", bad).substr(0, 4), "err ");
  bad = args;
  // A tabId becomes a folder name, so ".." would step out of the tab's own folder. Saving and
  // listing must both refuse it.
  bad["tabId"] = "..";
  EXPECT_EQ(answer("save_snapshot", bad).substr(0, 4), "err ");
  EXPECT_EQ(answer("get_snapshots", {{"tabId", "../.."}, {"connectionId", "c1"}}).substr(0, 4), "err ");
}

}  // namespace
}  // namespace kavrin::commands
