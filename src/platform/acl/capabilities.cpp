/*
 * Decides whether a page may run a shell operation. admit needs three things at once: the exact
 * name in the fixed grant table, a local origin, and a window label that fits one of the header's
 * patterns. The path scope is a separate question that admit does not ask, and it refuses every
 * path, so a granted file-system name is not enough by itself. Nothing here keeps changing state;
 * the answers depend on the arguments and the constant tables.
 */
#include "platform/acl/capabilities.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

namespace kavrin::acl {
namespace {

// Names are compared whole and case-sensitively. The size is part of the type: an added name needs
// a larger number or the code does not compile, while a removed name without a smaller number
// leaves an empty entry at the end.
constexpr std::array<std::string_view, 104> kGranted = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // dialog
    "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
    "plugin:dialog|save",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // fs
    "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview
    "plugin:webview|create_webview_window", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window
    "plugin:window|available_monitors", "plugin:window|close", "plugin:window|create",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|set_focus", "plugin:window|theme",
    "plugin:window|title",
};

bool window_matches(std::string_view label) {
  // fnmatch takes C strings and a string_view need not end in a NUL, hence the copies. Zero means
  // a match, and the pattern must cover the whole label: "main" does not fit "main-2".
  std::string text(label);
  return std::any_of(std::begin(kWindowPatterns), std::end(kWindowPatterns), [&](std::string_view pattern) {
    return fnmatch(std::string(pattern).c_str(), text.c_str(), 0) == 0;
  });
}

}  // namespace

// Looks at the prefix only; a name absent from the table, such as "plugin:x|y", is still a shell
// operation, which admit then refuses.
bool is_shell_operation(std::string_view name) { return name.starts_with("plugin:"); }

Status admit(std::string_view name, std::string_view window_label, bool local_origin) {
  bool granted = std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
  // "plugin:window|title" from "main" with a local origin passes; the same call from a window
  // labelled "about" is refused, and the error text does not say which condition failed.
  if (granted && local_origin && window_matches(window_label)) return {};
  return make_error(fmt::format("Command {} not allowed by ACL", name));
}

bool fs_scope_allows(std::string_view) { return false; }

Error forbidden_path(std::string_view path) { return make_error(fmt::format("forbidden path: {}", path)); }

// The span points at the constant table, so it stays valid for the whole run.
std::span<const std::string_view> granted_operations() { return kGranted; }

}  // namespace kavrin::acl
