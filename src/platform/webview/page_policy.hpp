#pragma once
// The headers both hosts send with every page and asset: our own scripts,
// styles, workers, fonts and images may load, nothing from outside; no other
// site may frame a page; types are never sniffed. Styles allow inline text
// because the editor injects its style elements at run time; workers and
// images allow blob: and fonts and images data:, which the editor makes.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kavrin::webview {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; worker-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'self'";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPageHeaders{{
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Referrer-Policy", "no-referrer"},
}};

// The policy with `origin` ("http://127.0.0.1:PORT") among the addresses the
// pages may connect to: the desktop's server of large replies.
inline std::string content_security_policy_connecting_to(std::string_view origin) {
  std::string policy(kContentSecurityPolicy);
  constexpr std::string_view connect = "connect-src 'self'";
  if (origin.empty()) return policy;
  auto at = policy.find(connect);
  if (at != std::string::npos) policy.insert(at + connect.size(), " " + std::string(origin));
  return policy;
}

}  // namespace kavrin::webview
