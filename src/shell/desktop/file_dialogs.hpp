#pragma once
// The native open and save dialogs behind "plugin:dialog|open" and
// "plugin:dialog|save" (GtkFileChooserNative, so a portal serves them where
// one runs). Main thread only.

#include <gtk/gtk.h>

#include <functional>

#include "commands/command_table.hpp"

namespace kavrin::shell {

// `options`: title, directory, multiple, defaultPath, filters [{name,
// extensions}]. Answers the chosen path (a list when `multiple`), or null
// when the user cancels.
void show_open_dialog(GtkWindow* parent, const Json& options, std::function<void(commands::Reply)> done);

// `options`: title, defaultPath, filters. Answers the chosen path or null.
void show_save_dialog(GtkWindow* parent, const Json& options, std::function<void(commands::Reply)> done);

}  // namespace kavrin::shell
