/*
 * Writes the session record as pretty-printed JSON to one file and reads it back. Both paths find
 * or create the folder first and then hold the same mutex while they touch the file. A load tells
 * a missing file, which gives an empty optional, from a failed read or parse, which gives an
 * error.
 */
#include "workspace/session_store.hpp"

#include <mutex>

#include "models/record_io.hpp"
#include "platform/fs/file_io.hpp"
#include "workspace/workspace_files.hpp"

namespace kavrin::workspace {

namespace stdfs = std::filesystem;

namespace {

// At namespace scope, not in the class: two stores built on the same folder still exclude each
// other.
std::mutex session_file_mutex;

}  // namespace

Result<stdfs::path> SessionStore::get_sessions_dir(const stdfs::path& data_folder) {
  return ensure_subfolder(data_folder, kFolderName);
}

Status SessionStore::save(const SessionState& state) const {
  KAVRIN_TRY(folder, get_sessions_dir(data_folder_));
  std::lock_guard lock(session_file_mutex);
  return files::write_file_atomic(folder / kFileName, to_json_pretty(state));
}

Result<std::optional<SessionState>> SessionStore::load() const {
  KAVRIN_TRY(folder, get_sessions_dir(data_folder_));
  std::lock_guard lock(session_file_mutex);
  KAVRIN_TRY(text, read_text_if_present(folder / kFileName));
  if (!text) return std::optional<SessionState>();
  KAVRIN_TRY(state, from_json_text<SessionState>(*text));
  return std::optional<SessionState>(std::move(state));
}

}  // namespace kavrin::workspace
