/*
 * Shows native open and save dialogs and reports the choice as JSON text. Both entry points go
 * through one routine that configures the chooser from the options, shows it and returns without
 * waiting. The callback travels in a heap-allocated job attached to the response signal; the
 * handler of that signal reads the choice, releases the dialog and the job, and calls back last.
 */
#include "shell/desktop/file_dialogs.hpp"

#include <cctype>
#include <string>

#include "app/common_shell_operations.hpp"
#include "models/json_writer.hpp"

namespace kavrin::shell {
namespace {

struct DialogJob {
  GtkFileChooserNative* dialog = nullptr;
  bool multiple = false;
  std::function<void(commands::Reply)> done;
};

std::string text_option(const Json& options, const char* key) {
  const Json& v = app::shell_argument(options, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Only a JSON boolean true counts; the string "true" or the number 1 reads as false.
bool flag_option(const Json& options, const char* key) {
  const Json& v = app::shell_argument(options, key);
  return v.is_boolean() && v.get<bool>();
}

// "xlsx" -> "*.[xX][lL][sS][xX]": GTK's patterns are case-sensitive.
std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // The ctype functions need a value in the range of unsigned char; passing a negative char is
    // undefined behaviour.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // Inside brackets a wildcard stands for itself, so "a*b" becomes "*.[aA][*][bB]". Other
      // characters are copied as they are: "7z" becomes "*.7[zZ]".
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  const Json& filters = app::shell_argument(options, "filters");
  if (!filters.is_array()) return;
  for (const Json& f : filters) {
    const Json& extensions = app::shell_argument(f, "extensions");
    // An entry without a list of extensions adds no filter, and the remaining entries are still
    // read.
    if (!extensions.is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = text_option(f, "name");
    gtk_file_filter_set_name(filter, name.c_str());
    for (const Json& e : extensions) {
      if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// For "/data/report.xlsx" that is not a folder, the folder part is "/data" and the name
// "report.xlsx". Saving proposes the name even if no such file exists yet; opening selects the
// file only if it does. A folder part that does not exist is ignored.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* name = g_path_get_basename(path.c_str());
  if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, name);
  } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  g_free(folder);
  g_free(name);
}

// Gives an array of paths when several may be chosen, and otherwise one string, or null if the
// chooser has no file name to give.
std::string chosen_paths(GtkFileChooser* chooser, bool multiple) {
  JsonWriter writer;
  if (multiple) {
    writer.begin_array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it != nullptr; it = it->next) writer.string(static_cast<const char*>(it->data));
    g_slist_free_full(files, g_free);
    writer.end_array();
    return writer.str();
  }
  gchar* file = gtk_file_chooser_get_filename(chooser);
  if (file == nullptr) return "null";
  writer.string(file);
  g_free(file);
  return writer.str();
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  // The choice is read while the dialog still exists. The callback is moved out before the job is
  // deleted and runs last, when the dialog and the job have already been released.
  std::string answer = response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog), job->multiple) : "null";
  auto done = std::move(job->done);
  g_object_unref(job->dialog);
  delete job;
  done(std::move(answer));
}

void show(GtkWindow* parent, const Json& options, GtkFileChooserAction action, bool multiple,
          std::function<void(commands::Reply)> done) {
  std::string title = text_option(options, "title");
  bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? (saving ? "Save File" : "Open File") : title.c_str(), parent, action,
                                  saving ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  apply_default_path(chooser, text_option(options, "defaultPath"), saving);
  // The options have all been read by now, so the caller's JSON need not outlive this call. The
  // job holds the dialog's reference until the response arrives.
  auto* job = new DialogJob{dialog, multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const Json& options, std::function<void(commands::Reply)> done) {
  bool directory = flag_option(options, "directory");
  show(parent, options, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
       flag_option(options, "multiple"), std::move(done));
}

void show_save_dialog(GtkWindow* parent, const Json& options, std::function<void(commands::Reply)> done) {
  show(parent, options, GTK_FILE_CHOOSER_ACTION_SAVE, false, std::move(done));
}

}  // namespace kavrin::shell
