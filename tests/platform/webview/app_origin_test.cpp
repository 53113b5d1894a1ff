#include "platform/webview/app_origin.hpp"

#include <gtest/gtest.h>

#include "app/common_shell_operations.hpp"

namespace kavrin {
namespace {

using webview::Navigation;

TEST(AppOrigin, PageAddresses) {
  EXPECT_EQ(webview::app_url("/"), "kavrin://localhost/");
  EXPECT_EQ(webview::app_url("/settings?window=true"), "kavrin://localhost/settings?window=true");
  EXPECT_EQ(webview::app_url("history-detail"), "kavrin://localhost/history-detail");
}

TEST(AppOrigin, NavigationByAddress) {
  const std::pair<const char*, Navigation> cases[] = {
      {"kavrin://localhost/", Navigation::kAllow},
      {"kavrin://localhost", Navigation::kAllow},
      {"kavrin://localhost/import?connectionId=c1#x", Navigation::kAllow},
      {"kavrin://localhost?x=1", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      // Look-alike origins are other origins.
      {"kavrin://localhost.example.com/", Navigation::kRefuse},
      {"kavrin://localhost:8080/", Navigation::kRefuse},
      {"kavrin://localhost@evil/", Navigation::kRefuse},
      {"kavrin://other/", Navigation::kRefuse},
      {"https://example.com/docs", Navigation::kOpenExternally},
      {"HTTP://example.com/", Navigation::kOpenExternally},
      {"mailto:someone@example.com", Navigation::kOpenExternally},
      {"file:///etc/passwd", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"data:text/html,<p>x</p>", Navigation::kRefuse},
      {"about:srcdoc", Navigation::kRefuse},
      {"", Navigation::kRefuse},
      {"no scheme", Navigation::kRefuse},
  };
  for (const auto& [uri, expected] : cases) {
    EXPECT_EQ(webview::classify_navigation(uri), expected) << uri;
  }
}

TEST(AppOrigin, EventScriptCarriesNameAndPayloadAsJson) {
  // The name arrives as plain text and gets its quotes here, while the payload is already JSON and
  // goes in unchanged: "light" keeps the quotes it came with and null stays bare. The leading &&
  // makes the script do nothing on a page where the bridge is not set.
  EXPECT_EQ(webview::event_script("kav-theme-update", "\"light\""),
            "window.__kavrinBridge&&window.__kavrinBridge.event(\"kav-theme-update\",\"light\")");
  // A name cannot break out of its string.
  EXPECT_EQ(webview::event_script("a\");alert(1);(\"", "null"),
            "window.__kavrinBridge&&window.__kavrinBridge.event(\"a\\\");alert(1);(\\\"\",null)");
}

TEST(CreateWebviewWindowOptions, PagesOfTheAppOnly) {
  auto spec = app::window_spec_from_options(
      Json{{"label", "history-detail"}, {"url", "/history-detail"}, {"title", "Query History Detail"},
           {"width", 600}, {"height", 700}, {"center", true}});
  ASSERT_TRUE(spec.ok()) << spec.error();
  EXPECT_EQ(spec->label, "history-detail");
  EXPECT_EQ(spec->url, "/history-detail");
  EXPECT_EQ(spec->title, "Query History Detail");
  EXPECT_EQ(spec->width, 600);
  EXPECT_EQ(spec->height, 700);
  EXPECT_TRUE(spec->centered);

  // A relative address gains its leading slash, and with no size given the window is 800 by 600.
  auto relative = app::window_spec_from_options(Json{{"label", "x"}, {"url", "settings?window=true"}});
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative->url, "/settings?window=true");
  EXPECT_EQ(relative->width, 800);
  EXPECT_EQ(relative->height, 600);

  // Web address parsers can read a backslash as a slash and drop line breaks, so /\evil.example
  // may name another host just as //evil.example does.
  for (const char* url : {"https://evil.example/", "//evil.example/", "/\\evil.example", "javascript:alert(1)",
                          "file:///etc/passwd", "/a\nb"}) {
    auto refused = app::window_spec_from_options(Json{{"label", "x"}, {"url", url}});
    EXPECT_FALSE(refused.ok()) << url;
  }
  // A colon after the path starts is part of the path, not a scheme.
  EXPECT_TRUE(app::window_spec_from_options(Json{{"label", "x"}, {"url", "/export?query=a:b"}}).ok());
  EXPECT_FALSE(app::window_spec_from_options(Json{{"url", "/"}}).ok());
}

TEST(CommonShellOperations, EventsAndIdentity) {
  app::CommonShellOperations ops;
  // Values come back as JSON text, so a string carries its own quotes.
  EXPECT_EQ(ops.call("plugin:app|version", Json::object())->value(), "\"0.5.1\"");
  EXPECT_EQ(ops.call("plugin:app|name", Json::object())->value(), "\"Kavrin\"");
  // Listening twice to one event must give different values, so the two listeners can be told
  // apart.
  auto first = ops.call("plugin:event|listen", Json{{"event", "x"}});
  auto second = ops.call("plugin:event|listen", Json{{"event", "x"}});
  EXPECT_NE(first->value(), second->value());
  EXPECT_FALSE(ops.call("plugin:event|emit", Json{{"payload", 1}})->ok());
  EXPECT_FALSE(ops.call("plugin:event|emit_to", Json{{"event", "x"}})->ok());
  // An empty optional means the command is not handled by this class, unlike the two calls above,
  // which are handled and return an error.
  EXPECT_FALSE(ops.call("plugin:window|close", Json::object()).has_value());
}

}  // namespace
}  // namespace kavrin
