/*
 * Answers the event and identity operations of a page and turns window options into a checked
 * WindowSpec. Arguments are read through shell_argument and label_argument, which turn absent or
 * mistyped input into null or an empty string, so each caller decides whether that is an error or
 * a default. Replies are JSON text, hence the literal `null` and the quoted strings.
 */
#include "app/common_shell_operations.hpp"

#include <fmt/format.h>

#include "app/app_identity.hpp"
#include "models/json_text.hpp"
#include "models/json_writer.hpp"

namespace kavrin::app {

// The result refers into `args` or to the shared null, so it must not outlive `args`; the null is
// static so that a reference to it stays valid after the return.
const Json& shell_argument(const Json& args, const char* key) {
  static const Json null_value;
  if (!args.is_object()) return null_value;
  auto it = args.find(key);
  return it == args.end() ? null_value : *it;
}

std::string label_argument(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    auto it = target.find("label");
    if (it != target.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

Result<WindowSpec> window_spec_from_options(const Json& options) {
  WindowSpec spec;
  spec.label = label_argument(shell_argument(options, "label"));
  if (spec.label.empty()) return make_error("invalid args `options` for command `create_webview_window`: no label");
  const Json& url = shell_argument(options, "url");
  std::string path(url.is_string() ? url.get_ref<const std::string&>() : std::string());
  if (path.empty()) path.push_back('/');
  // A colon marks a scheme only when it comes before any `/`, `?` or `#`. In `page?t=10:30` the
  // `?` at 4 precedes the colon at 9, so it is a path; in `mailto:x` no such character exists,
  // npos exceeds 6, and it is refused.
  auto scheme_end = path.find(':');
  bool has_scheme = scheme_end != std::string::npos && path.find_first_of("/?#") > scheme_end;
  // Browsers read a leading `//` as the start of a host and treat a backslash like a slash, so
  // both could lead to another origin.
  if (has_scheme || path.starts_with("//") || path.find('\\') != std::string::npos) {
    return make_error(fmt::format("invalid args `options` for command `create_webview_window`: `{}` is not a page of "
                                  "the application",
                                  path));
  }
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall below 0x20.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      return make_error("invalid args `options` for command `create_webview_window`: the address holds a control "
                        "character");
    }
  }
  // Comes after the checks: a slash put in front earlier would hide a scheme from them.
  // `history-detail` becomes `/history-detail`.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  spec.url = std::move(path);
  if (const Json& title = shell_argument(options, "title"); title.is_string()) spec.title = title.get<std::string>();
  auto dimension = [&](const char* key, int fallback) {
    const Json& v = shell_argument(options, key);
    if (!v.is_number()) return fallback;
    double d = v.get<double>();
    // The range is tested before the cast, since converting an out-of-range double to int is
    // undefined. 1200.7 gives 1200; 0, 20000 and NaN give the fallback.
    return d >= 1 && d <= 16384 ? static_cast<int>(d) : fallback;
  };
  spec.width = dimension("width", 800);
  spec.height = dimension("height", 600);
  if (const Json& center = shell_argument(options, "center"); center.is_boolean()) spec.centered = center.get<bool>();
  if (const Json& resizable = shell_argument(options, "resizable"); resizable.is_boolean()) {
    spec.resizable = resizable.get<bool>();
  }
  return spec;
}

namespace {

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

std::optional<commands::Reply> CommonShellOperations::call(std::string_view operation, const Json& args) const {
  if (operation == "plugin:event|emit") {
    const Json& event = shell_argument(args, "event");
    if (!event.is_string()) return make_error("invalid args `event` for command `emit`: missing event name");
    // Without an attached application the event is dropped, yet the page still gets a normal
    // answer.
    if (app_ != nullptr) app_->emit(event.get<std::string>(), shell_argument(args, "payload"));
    return std::string("null");
  }
  if (operation == "plugin:event|emit_to") {
    const Json& event = shell_argument(args, "event");
    std::string target = label_argument(shell_argument(args, "target"));
    if (!event.is_string() || target.empty()) {
      return make_error("invalid args for command `emit_to`: an event name and a target label are needed");
    }
    if (app_ != nullptr) app_->emit_to(std::move(target), event.get<std::string>(), shell_argument(args, "payload"));
    return std::string("null");
  }
  if (operation == "plugin:event|listen") {
    // Every page receives every event meant for its window and filters by
    // name itself; listening only hands out an id.
    return std::to_string(next_listener_id_.fetch_add(1));
  }
  if (operation == "plugin:event|unlisten") return std::string("null");
  if (operation == "plugin:app|version") return json_text(kVersionText);
  if (operation == "plugin:app|name") return json_text(kProductName);
  if (operation == "plugin:app|identifier") return json_text(kIdentifier);
  // Tells the shell to handle the operation itself, unlike an error, which is a final answer.
  return std::nullopt;
}

}  // namespace kavrin::app
