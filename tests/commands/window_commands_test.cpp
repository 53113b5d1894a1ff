// The window commands through the dispatcher: the route each builds from its
// arguments, the window it asks for, and the shell's refusal passed on.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "commands/dispatcher.hpp"
#include "support/app_fixture.hpp"

namespace kavrin::commands {
namespace {

// Opens each label once, as the shells do, and records what it was asked.
class OnceWindows final : public app::WindowHost {
 public:
  // The insert into the label set decides the answer: a label already there is refused before the
  // spec is recorded, so created lists only the windows that really opened. The text "refused
  // export" is what a command is expected to pass on unchanged.
  Status create_window(const app::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (!open_.insert(spec.label).second) return make_error("refused " + spec.label);
    created.push_back(spec);
    return {};
  }
  // Gives a copy taken under the lock, in the sorted order of the set and not in the order of
  // opening.
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    return {open_.begin(), open_.end()};
  }
  // Frees the labels only. The specs in created stay, so a test that reuses a label and reads by
  // index has to clear both.
  void close_all() {
    std::lock_guard lock(mutex_);
    open_.clear();
  }
  // Read by the tests without the mutex, after the command that filled it has answered.
  std::vector<app::WindowSpec> created;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> open_;
};

class WindowCommandsTest : public ::testing::Test {
 protected:
  // Folds a reply into one string, "ok " plus the JSON text or "err " plus the error, so one
  // comparison checks both outcome and content. The window argument is the label of the calling
  // window.
  std::string answer(std::string_view name, const Json& args, std::string window = "main") {
    auto reply = dispatcher.invoke(name, args, std::move(window));
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  }

  app::StateRegistry state;
  app::EventBus events;
  OnceWindows windows;
  // Built from the three members above and itself needed by the dispatcher below; members are
  // initialised in the order they are declared, so this order must stay.
  app::AppHandle handle{state, events, windows};
  CommandDispatcher dispatcher{std::make_shared<CommandTable>(build_command_table()), handle};
};

TEST_F(WindowCommandsTest, EachCommandBuildsItsRouteWithEveryValueEncoded) {
  struct Case {
    const char* command;
    Json args;
    const char* route;
  };
  // The order of the keys in a route is the command's own: the table export passes schema before
  // sourceName and catalog but gets sourceName, catalog, schema. A false isCurrent leaves its key
  // out. The comma that joins tables stays plain while one inside a name is encoded, so "a b" and
  // "c,d" give a%20b,c%2Cd.
  const Case cases[] = {
      {"open_settings", Json::object(), "/settings?window=true"},
      {"open_history", Json::object(), "/history?window=true"},
      {"open_import", {{"connectionId", "c1"}, {"catalog", "shop"}, {"tableName", "order items"}},
       "/import?connectionId=c1&catalog=shop&tableName=order%20items"},
      // An empty text is present; null is absent.
      {"open_import", {{"connectionId", "c1"}, {"catalog", nullptr}, {"schema", ""}},
       "/import?connectionId=c1&schema="},
      {"open_export",
       {{"connectionId", "c1"}, {"sourceType", "query"}, {"query", "SELECT * FROM t WHERE a='x'"}, {"isCurrent", true}},
       "/export?connectionId=c1&sourceType=query&query=SELECT%20%2A%20FROM%20t%20WHERE%20a%3D%27x%27&isCurrent=true"},
      {"open_export",
       {{"connectionId", "c1"},
        {"sourceType", "table"},
        {"schema", "public"},
        {"sourceName", "r\xE1\xBA\xA3ng"},  // "rảng": encoded byte by byte from UTF-8
        {"catalog", "a+b"},
        {"isCurrent", false}},
       "/export?connectionId=c1&sourceType=table&sourceName=r%E1%BA%A3ng&catalog=a%2Bb&schema=public"},
      {"open_export_multi", {{"connectionId", "c1"}, {"sourceTables", {"a b", "c,d"}}, {"schema", "s"}},
       "/export?connectionId=c1&sourceType=multi&sourceTables=a%20b,c%2Cd&schema=s"},
      {"open_export_multi", {{"connectionId", "c1"}, {"sourceTables", Json::array()}},
       "/export?connectionId=c1&sourceType=multi&sourceTables="},
      // The ids the pages make are left as they are; any other cannot split
      // the query string.
      {"open_import", {{"connectionId", "a&tableName=x"}}, "/import?connectionId=a%26tableName%3Dx"},
      {"open_export", {{"connectionId", "c1"}, {"sourceType", "table&query=1"}},
       "/export?connectionId=c1&sourceType=table%26query%3D1"},
  };
  for (const auto& c : cases) {
    // Several cases use the import or the export label, so without this every repeat would be
    // refused.
    windows.close_all();
    windows.created.clear();
    ASSERT_EQ(answer(c.command, c.args), "ok null") << c.command << " " << c.args.dump();
    ASSERT_EQ(windows.created.size(), 1u);
    EXPECT_EQ(windows.created[0].url, c.route) << c.command << " " << c.args.dump();
  }
}

TEST_F(WindowCommandsTest, WindowsHaveTheirLabelTitleSizeAndTheCallerAsOpener) {
  struct Case {
    const char* command;
    Json args;
    const char* label;
    const char* title;
    int width, height;
  };
  const Case cases[] = {
      {"open_settings", Json::object(), "settings", "Settings", 800, 600},
      {"open_history", Json::object(), "history", "Query History & Sessions", 1100, 750},
      {"open_import", {{"connectionId", "c1"}}, "import", "Import Data", 900, 700},
      {"open_export", {{"connectionId", "c1"}, {"sourceType", "table"}}, "export", "Export Data", 800, 700},
  };
  for (const auto& c : cases) {
    // Cleared so that at(0) is this case's window. The labels stay taken, which is fine because
    // the four cases use four different ones.
    windows.created.clear();
    // The caller is "history" and not the default "main", so the opener checked below must come
    // from this call.
    ASSERT_EQ(answer(c.command, c.args, "history"), "ok null") << c.command;
    const auto& w = windows.created.at(0);
    EXPECT_EQ(w.label, c.label);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.width, c.width);
    EXPECT_EQ(w.height, c.height);
    EXPECT_TRUE(w.resizable);
    EXPECT_EQ(w.opener, "history");
  }
}

TEST_F(WindowCommandsTest, AnOpenLabelIsRefusedWithTheShellsTextAndBadArgumentsOpenNothing) {
  ASSERT_EQ(answer("open_export", {{"connectionId", "c1"}, {"sourceType", "table"}}), "ok null");
  // Both export commands share the one label.
  EXPECT_EQ(answer("open_export_multi", {{"connectionId", "c1"}, {"sourceTables", {"a"}}}), "err refused export");
  // The query itself is left out and the command still gets as far as asking for the window, so
  // the answer is the host's refusal and not an argument error.
  EXPECT_EQ(answer("open_export", {{"connectionId", "c1"}, {"sourceType", "query"}}), "err refused export");
  // The export label is still taken here, yet the missing key is what gets reported: arguments are
  // checked before a window is asked for.
  EXPECT_EQ(answer("open_export_multi", {{"connectionId", "c1"}}),
            "err invalid args `sourceTables` for command `open_export_multi`: command open_export_multi missing "
            "required key sourceTables");
  EXPECT_EQ(answer("open_import", Json::object()),
            "err invalid args `connectionId` for command `open_import`: command open_import missing required key "
            "connectionId");
  // Only the first export opened. The import label was free, so a window made despite the missing
  // connectionId would show up in this count.
  EXPECT_EQ(windows.created.size(), 1u);
}

}  // namespace
}  // namespace kavrin::commands
