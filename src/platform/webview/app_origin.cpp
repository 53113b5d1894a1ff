/*
 * Builds URLs under the app's own origin, sorts navigations into allowed, opened externally or
 * refused, and writes the script that delivers an event to the page.
 */
#include "platform/webview/app_origin.hpp"

#include <cctype>

#include "models/json_writer.hpp"

namespace kavrin::webview {
namespace {

std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

}  // namespace

std::string app_url(std::string_view path) {
  std::string url(kAppOrigin);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

bool is_app_url(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // "kavrin://localhost.example/" or "kavrin://localhost:1/" is another origin.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

Navigation classify_navigation(std::string_view uri) {
  if (is_app_url(uri) || uri == "about:blank") return Navigation::kAllow;
  std::string scheme = lower_scheme(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::kOpenExternally;
  return Navigation::kRefuse;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string script = "window.__kavrinBridge&&window.__kavrinBridge.event(";
  append_json_string(script, name);
  script += ',';
  // The payload goes in as it is, so it must already be valid JSON; only the name is quoted here.
  script += payload_json;
  script += ')';
  return script;
}

}  // namespace kavrin::webview
