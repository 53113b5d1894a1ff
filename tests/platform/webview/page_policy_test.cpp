#include "platform/webview/page_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavrin {
namespace {

// The desktop's pages may connect to their reply server and to nothing else
// beyond their own origin; every other directive stays as it is.
TEST(PagePolicy, ConnectsToTheReplyServerOnly) {
  std::string policy = webview::content_security_policy_connecting_to("http://127.0.0.1:40123");
  std::string expected(webview::kContentSecurityPolicy);
  auto at = expected.find("connect-src 'self';");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, std::string("connect-src 'self';").size(), "connect-src 'self' http://127.0.0.1:40123;");
  EXPECT_EQ(policy, expected);
  EXPECT_EQ(webview::content_security_policy_connecting_to(""), webview::kContentSecurityPolicy);
}

}  // namespace
}  // namespace kavrin
