// Import, export and file-preview commands. An import runs detached on a task
// of its own and reports only through "import-progress" events; cancel_import
// stops it.

#include <list>
#include <mutex>

#include <fmt/format.h>

#include "commands/command_areas.hpp"
#include "db_manager/db_manager.hpp"
#include "db_manager/file_preview.hpp"
#include "models/workspace_records.hpp"
#include "platform/fs/path_segment.hpp"
#include "platform/runtime/task_pool.hpp"

namespace kavrin::commands {
namespace {

using Db = Managed<DbManager>;

constexpr const char* kImportProgressEvent = "import-progress";

void emit_progress(const app::AppHandle& app, ImportProgress progress) {
  app.emit(kImportProgressEvent, to_json_value(progress));
}

ImportProgressFn progress_emitter(app::AppHandle app) {
  return [app](uint64_t current, uint64_t total, uint64_t successes, uint64_t errors, const std::string& message,
               std::vector<std::string> log) {
    ImportProgress p{total, current, successes, errors, import_is_finished(total, current, message), message,
                     std::move(log)};
    emit_progress(app, std::move(p));
  };
}

// The stop sources of the import tasks running now. The app has one user, whose
// imports are the import wizard's, so a stop is for all of them.
class RunningImports {
 public:
  std::list<std::stop_source>::iterator add(std::stop_source source) {
    std::lock_guard lock(mutex_);
    return sources_.insert(sources_.end(), std::move(source));
  }
  void remove(std::list<std::stop_source>::iterator it) {
    std::lock_guard lock(mutex_);
    sources_.erase(it);
  }
  void stop_all() {
    std::lock_guard lock(mutex_);
    for (auto& source : sources_) source.request_stop();
  }

 private:
  std::mutex mutex_;
  std::list<std::stop_source> sources_;
};

RunningImports& running_imports() {
  static RunningImports imports;
  return imports;
}

// The task's own copies of the handle and the manager (which shares its tables).
// It is listed before it starts, so a stop asked for at once still reaches it.
template <class Config, class Run>
Status start_import(app::AppHandle app, DbManager db, Config config, std::string first_message, Run run) {
  emit_progress(app, ImportProgress{0, 0, 0, 0, false, std::move(first_message), {}});
  std::stop_source source;
  auto listed = running_imports().add(source);
  runtime::spawn_with(source, [app, db = std::move(db), config = std::move(config), run, listed](std::stop_token stop) mutable {
    // An import that fails once rows went in makes its own last report, with
    // the rows it committed and its log; only a failure before that gets this one.
    bool ended = false;
    ImportProgressFn emitter = progress_emitter(app);
    ImportProgressFn report = [&](uint64_t current, uint64_t total, uint64_t successes, uint64_t errors,
                                  const std::string& message, std::vector<std::string> log) {
      ended = import_is_finished(total, current, message) && message.starts_with("Error: ");
      emitter(current, total, successes, errors, message, std::move(log));
    };
    Status outcome;
    try {
      outcome = run(db, config, report, stop);
    } catch (const std::exception& e) {
      outcome = make_error(import_exception_text(e));
    }
    running_imports().remove(listed);
    if (!outcome.ok() && !ended) {
      emit_progress(app, ImportProgress{0, 0, 0, 0, true, fmt::format("Error: {}", outcome.error()),
                                        {fmt::format("Fatal Error: {}", outcome.error())}});
    }
  });
  return {};
}

Status perform_import(ImportConfig config, app::AppHandle app, Db db) {
  KAVRIN_CHECK(files::check_path_text(config.file_path, "file path"));
  return start_import(app, db.get(), std::move(config), "Starting import...",
                      [](DbManager& m, const ImportConfig& c, const ImportProgressFn& p, std::stop_token stop) {
                        return m.perform_import(c, p, stop);
                      });
}

Status perform_multi_import(MultiSheetImportConfig config, app::AppHandle app, Db db) {
  KAVRIN_CHECK(files::check_path_text(config.file_path, "file path"));
  return start_import(app, db.get(), std::move(config), "Starting multi-sheet import...",
                      [](DbManager& m, const MultiSheetImportConfig& c, const ImportProgressFn& p,
                         std::stop_token stop) { return m.perform_multi_import(c, p, stop); });
}

// Each running import ends within a second with its cancelled report; one
// that has ended already is left as it is.
Status cancel_import() {
  running_imports().stop_all();
  return {};
}

// Null when every value was written; otherwise what was left out, by row and column.
Result<OptText> perform_export(ExportConfig config, Db db) {
  KAVRIN_CHECK(files::check_path_text(config.output_path, "output path"));
  std::vector<std::string> unwritten;
  KAVRIN_CHECK(db->perform_export(config, &unwritten));
  if (unwritten.empty()) return OptText{};
  constexpr size_t kListed = 20;
  std::string text = fmt::format("The file was written, but {} {} could not be and {} left empty:",
                                 unwritten.size(), unwritten.size() == 1 ? "value" : "values",
                                 unwritten.size() == 1 ? "its cell was" : "their cells were");
  for (size_t i = 0; i < unwritten.size() && i < kListed; ++i) text += "\n" + unwritten[i];
  if (unwritten.size() > kListed) text += fmt::format("\n... and {} more", unwritten.size() - kListed);
  return OptText{std::move(text)};
}

Result<FilePreview> get_file_preview(std::string path, OptText sheet_name, OptText delimiter) {
  KAVRIN_CHECK(files::check_path_text(path, "file path"));
  return file_preview(path, sheet_name, delimiter);
}

}  // namespace

void register_transfer_commands(CommandTable& table) {
  table.add<&perform_import>("perform_import", "config", "app", "dbManager");
  table.add<&perform_multi_import>("perform_multi_import", "config", "app", "dbManager");
  table.add<&cancel_import>("cancel_import");
  table.add<&perform_export>("perform_export", "config", "dbManager");
  table.add<&get_file_preview>("get_file_preview", "path", "sheetName", "delimiter");
}

}  // namespace kavrin::commands
