// The auto-saved session file.
#include <gtest/gtest.h>

#include "models/record_io.hpp"
#include "support/temp_dir.hpp"
#include "workspace/session_store.hpp"

namespace kavrin::workspace {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Gives each test its own folder and a store on top of it. States are built from JSON text, so the
// record reader takes part in every test that saves.
class SessionFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "sessions" / "auto-session.json"; }

  // ASSERT cannot be used in a function that returns a value, so a bad literal records a failure
  // and an empty state is returned.
  SessionState parse(const char* json) {
    auto state = from_json_value<SessionState>(Json::parse(json));
    EXPECT_TRUE(state.ok()) << state.error();
    return state.ok() ? *state : SessionState{};
  }

  TempDir dir;
  // Declared after dir because members are set up in order and this one needs the folder's path.
  SessionStore store{dir.path()};
};

TEST_F(SessionFile, LoadWithoutFileIsNoneAndCreatesTheFolder) {
  // A missing file is a success holding an empty optional, which keeps a first start apart from a
  // file that cannot be read.
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "sessions"));
}

TEST_F(SessionFile, RoundTripKeepsTabsAndJsonValuesExactlyAndDropsUnknownKeys) {
  // pagination is the unknown key, once as an object and once as null. In metadata, b stands
  // before a and the large number exceeds 32 bits, so sorted keys or narrowed integers would show.
  SessionState state = parse(R"({"tabs": [
      {"id": "t1", "title": "Query 1", "tabType": "sql_query", "connectionId": "c1", "content": "SELECT 1",
       "metadata": {"b": 1, "a": [1, {"z": 2.5, "y": null}], "big": 12345678901234}, "pagination": {"page": 2}},
      {"id": "t2", "title": "users", "tabType": "table_data", "connectionId": "c2", "filePath": "/s/a.sql",
       "cursorPosition": {"lineNumber": 3, "column": 7}, "pagination": null}]})");
  ASSERT_TRUE(store.save(state).ok());
  // The whole text is pinned: two-space indent, no newline at the end, and unset optional fields
  // written as null instead of left out.
  EXPECT_EQ(slurp(file()), R"({
  "tabs": [
    {
      "id": "t1",
      "title": "Query 1",
      "tabType": "sql_query",
      "connectionId": "c1",
      "content": "SELECT 1",
      "filePath": null,
      "metadata": {
        "b": 1,
        "a": [
          1,
          {
            "z": 2.5,
            "y": null
          }
        ],
        "big": 12345678901234
      },
      "cursorPosition": null
    },
    {
      "id": "t2",
      "title": "users",
      "tabType": "table_data",
      "connectionId": "c2",
      "content": null,
      "filePath": "/s/a.sql",
      "metadata": null,
      "cursorPosition": {
        "lineNumber": 3,
        "column": 7
      }
    }
  ],
  "activeTabId": null
})");
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "none" : loaded.error());
  // The states are compared through their compact JSON, which covers every field that is written.
  EXPECT_EQ(to_json_compact(**loaded), to_json_compact(state));
  EXPECT_EQ((*loaded)->tabs[0].metadata->dump(), R"({"b":1,"a":[1,{"z":2.5,"y":null}],"big":12345678901234})");
}

TEST_F(SessionFile, EmptyTabsAndActiveTabRoundTrip) {
  // t9 names no tab in the list, yet it is kept: the store does not check the active id against
  // the tabs.
  ASSERT_TRUE(store.save(parse(R"({"tabs": [], "activeTabId": "t9"})")).ok());
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_TRUE((*loaded)->tabs.empty());
  EXPECT_EQ((*loaded)->active_tab_id, "t9");
  // The array form of the record reads as well.
  spit(file(), R"([[["t1", "T", "sql_query", "c1", null, null, [1, 2], null]], null])");
  loaded = store.load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "none" : loaded.error());
  // In the array form the values go by position, in the order the object form is written, so [1,
  // 2] in seventh place is the metadata.
  EXPECT_EQ((*loaded)->tabs.at(0).metadata->dump(), "[1,2]");
}

// The name becomes part of the test's name, so it may hold only letters and digits.
struct BrokenSessionCase {
  const char* name;
  const char* content;
  const char* error;
};

class SessionBrokenFile : public SessionFile, public ::testing::WithParamInterface<BrokenSessionCase> {};

TEST_P(SessionBrokenFile, LoadFailsWithTheReaderMessageAndTheNextSaveReplacesIt) {
  // The file is planted before the first load, so its folder has to be made by hand.
  std::filesystem::create_directories(file().parent_path());
  spit(file(), GetParam().content);
  auto loaded = store.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), GetParam().error);
  // A failed load leaves the broken text as it was; only the save that follows replaces it.
  EXPECT_EQ(slurp(file()), GetParam().content);
  ASSERT_TRUE(store.save(parse(R"({"tabs": []})")).ok());
  EXPECT_TRUE(store.load().ok());
}

// Messages are compared in full, position included. The first text ends after 10 characters, hence
// column 10. The missing title is noticed where the tab closes, at the brace in column 23 of the
// second line. In [[]] the outer array has one element, the empty tab list, where two are
// expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionBrokenFile,
    ::testing::Values(BrokenSessionCase{"InvalidJson", "{\"tabs\": [", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 10"},
                      BrokenSessionCase{"TabWithoutTitle",
                                        "{\"tabs\": [{\"id\": \"t1\", \"tabType\": \"sql_query\",\n"
                                        "  \"connectionId\": \"c1\"}]}",
                                        "missing field `title` at line 2 column 23"},
                      BrokenSessionCase{"ShortArray", "[[]]", "invalid length 1, expected struct SessionState with 2 elements at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFile, SaveReplacesThePreviousSessionWhole) {
  ASSERT_TRUE(store.save(parse(R"({"tabs": [{"id": "t1", "title": "A", "tabType": "sql_query",
      "connectionId": "c1"}], "activeTabId": "t1"})")).ok());
  // The second state is smaller and has no active tab; t1 must not linger from the first save,
  // either as a tab or as the active id.
  ASSERT_TRUE(store.save(parse(R"({"tabs": []})")).ok());
  EXPECT_EQ(slurp(file()), "{\n  \"tabs\": [],\n  \"activeTabId\": null\n}");
}

}  // namespace
}  // namespace kavrin::workspace
