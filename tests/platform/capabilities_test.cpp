/*
 * Checks which calls from a page are let through and where they end up. Names that begin with
 * "plugin:" must pass the access list, which weighs the operation, the window's label and the
 * page's origin, before the bridge hands them to the shell; other names go to the command table,
 * whatever the window. A recording shell stands in for the real one, so the last test can prove
 * that refused calls stopped before reaching it.
 */
#include "platform/acl/capabilities.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/ipc_bridge.hpp"
#include "support/app_fixture.hpp"

namespace kavrin {
namespace {

TEST(CapabilityTable, HundredAndFourDistinctGrantsByGroup) {
  std::set<std::string_view> names;
  std::map<std::string, int> per_group;
  for (auto name : acl::granted_operations()) {
    // These checks also protect the substr below: with the prefix in place the bar cannot come
    // before position 7, so bar - 7 cannot wrap around.
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    ASSERT_LT(bar + 1, name.size()) << name;
    names.insert(name);
    // "plugin:" is 7 characters long, so "plugin:fs|exists", with its bar at 9, counts towards
    // "fs".
    ++per_group[std::string(name.substr(7, bar - 7))];
  }
  // The set drops duplicates while the group counts do not. The expected groups add up to 104 as
  // well, so the two checks together rule out a name listed twice.
  EXPECT_EQ(names.size(), 104u);
  const std::map<std::string, int> expected = {{"app", 7},  {"dialog", 5},    {"event", 4}, {"fs", 7},
                                               {"image", 5}, {"menu", 22},     {"path", 8},  {"resources", 1},
                                               {"tray", 11}, {"webview", 5},   {"window", 29}};
  EXPECT_EQ(per_group, expected);
}

TEST(CapabilityTable, Admission) {
  const std::vector<std::string> six = {"export", "history", "history-detail", "import", "main", "settings"};
  for (const auto& label : six) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(acl::admit("plugin:event|listen", label, true).ok());
    EXPECT_TRUE(acl::admit("plugin:tray|new", label, true).ok());
    EXPECT_TRUE(acl::admit("plugin:window|is_maximized", label, true).ok());
    // Being in a granted group is not enough: window|is_maximized passes but window|minimize does
    // not. Names match exactly, so a trailing space is refused too.
    for (auto refused : {"plugin:log|log", "plugin:window|destroy", "plugin:window|minimize",
                         "plugin:window|set_title", "plugin:event|listen "}) {
      auto status = acl::admit(refused, label, true);
      ASSERT_FALSE(status.ok()) << refused;
      EXPECT_EQ(status.error(), fmt::format("Command {} not allowed by ACL", refused));
    }
    // Pages from any other origin get nothing.
    EXPECT_FALSE(acl::admit("plugin:event|listen", label, false).ok());
  }
  // Labels match whole and with their case, and "*" is no wildcard. The refusal has the same text
  // as for an operation that was not granted.
  for (auto label : {"Main", "settings2", "", "*", "main "}) {
    auto status = acl::admit("plugin:event|listen", label, true);
    ASSERT_FALSE(status.ok()) << label;
    EXPECT_EQ(status.error(), "Command plugin:event|listen not allowed by ACL");
  }
}

class RecordingShell final : public app::ShellOperations {
 public:
  commands::Reply call(std::string_view operation, const Json&, std::string_view window) override {
    // Each call is kept as operation@window, so a test sees both what arrived and which window it
    // came from.
    calls.push_back(std::string(operation) + "@" + std::string(window));
    return std::string("null");
  }
  std::vector<std::string> calls;
};

// The reply is JSON text, so this string reaches the caller with its quotes, as "settings".
Result<std::string> get_app_settings() { return std::string("settings"); }

TEST(IpcBridge, ShellOperationsAndCommandsTakeTheirPaths) {
  testing::AppFixture fixture;
  auto table = std::make_shared<commands::CommandTable>();
  table->add<&get_app_settings>("get_app_settings");
  commands::CommandDispatcher dispatcher(table, fixture.handle);
  RecordingShell shell;
  app::IpcBridge bridge(dispatcher, shell);
  // Folds a reply into one string, so each case below can state success or refusal together with
  // its exact text.
  auto answer = [&](std::string name, std::string window, Json args = Json::object()) {
    auto reply = bridge.call(std::move(name), std::move(args), std::move(window));
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  };

  struct Case {
    std::string name, window;
    Json args;
    std::string expected;
  };
  // open_security has no "plugin:" prefix, so it skips the access list and fails in the command
  // table with "not found", even from the unknown window "nowhere".
  const Case cases[] = {
      // The application's commands are open to every window, any label.
      {"get_app_settings", "settings2", Json::object(), R"(ok "settings")"},
      {"get_app_settings", "Main", Json::object(), R"(ok "settings")"},
      {"plugin:event|listen", "Main", Json::object(), "err Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "history", Json::object(), "ok null"},
      {"plugin:log|log", "main", Json::object(), "err Command plugin:log|log not allowed by ACL"},
      {"plugin:window|destroy", "main", Json::object(), "err Command plugin:window|destroy not allowed by ACL"},
      // Granted, then refused by the empty file-system scope.
      {"plugin:fs|read_text_file", "main", Json{{"path", "/etc/passwd"}}, "err forbidden path: /etc/passwd"},
      {"plugin:fs|exists", "import", Json{{"path", "/tmp"}}, "err forbidden path: /tmp"},
      {"open_security", "main", Json::object(), "err Command open_security not found"},
      {"open_security", "nowhere", Json::object(), "err Command open_security not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.window);
    EXPECT_EQ(answer(c.name, c.window, c.args), c.expected);
  }
  // Only the one admitted shell operation reached the shell.
  EXPECT_EQ(shell.calls, std::vector<std::string>{"plugin:event|listen@history"});
}

}  // namespace
}  // namespace kavrin
