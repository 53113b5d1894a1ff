#pragma once
// Which shell operations ("plugin:" + group + "|" + operation) the pages of
// each window may call. The application's own commands are not in the table:
// every window may call them.

#include <span>
#include <string_view>

#include "common/result.hpp"

namespace kavrin::acl {

// Every grant names these window labels, each matched as a pattern.
inline constexpr std::string_view kWindowPatterns[] = {"export", "history", "history-detail",
                                                       "import", "main",    "settings"};

bool is_shell_operation(std::string_view name);

// Admits a shell operation called from the page of window `window_label`;
// `local_origin` says whether the page comes from the embedded front end.
// Refuses with "Command {name} not allowed by ACL".
Status admit(std::string_view name, std::string_view window_label, bool local_origin);

// The file-system group's scope: its allow list is empty, so no path passes.
bool fs_scope_allows(std::string_view path);

// Refusal of a file-system operation whose path the scope does not allow.
Error forbidden_path(std::string_view path);

std::span<const std::string_view> granted_operations();

}  // namespace kavrin::acl
