#pragma once
// What the desktop web view decides without GTK: which addresses are the
// application's own, where a navigation may go, and the scripts that carry
// events into a page.

#include <string>
#include <string_view>

namespace kavrin::webview {

// The pages are served from this origin by the shell's own URI scheme.
inline constexpr std::string_view kAppScheme = "kavrin";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "kavrin://localhost";

// The address of a page path ("/", "/settings?window=true").
std::string app_url(std::string_view path);

// True for the application's origin itself or any address below it.
bool is_app_url(std::string_view uri);

enum class Navigation {
  kAllow,           // the application's own pages (and about:blank)
  kOpenExternally,  // an outside web or mail address: the system's browser gets it
  kRefuse,          // anything else (file:, data:, javascript:, other schemes)
};

Navigation classify_navigation(std::string_view uri);

// The script that hands one event to the page's bridge; `payload_json` is a
// JSON text, which is also a JavaScript expression.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace kavrin::webview
