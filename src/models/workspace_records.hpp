/*
 * Declares plain records, each followed by a RecordSpec that pairs its key names with member
 * pointers, so generic code can walk a record by its spec. The structs enforce nothing themselves:
 * whoever fills one must keep its related members in step. Progress reports have one shared rule,
 * import_is_finished, which derives an ending from the counts and the message.
 */
#pragma once
// Records of the workspace stores and of progress reports: query history,
// the saved session, tab snapshots, import progress, connect replies.

#include "models/records.hpp"

namespace kavrin {

struct QueryHistoryEntry {
  std::string id;
  std::string query;
  std::string timestamp;  // RFC 3339
  std::string connection_id;
  Millis128 duration_ms;
  std::string status;  // "success" or "error", as the caller names it
  uint64_t affected_rows = 0;
  OptText script_id;  // the tab the run came from
  OptText error_message;
};

// Keys are camelCase while members are snake_case. The compiler checks the member pointers but not
// the key texts, and a member left out of the tuple cannot be reached through the spec, so a new
// member needs an entry here as well.
template <>
struct RecordSpec<QueryHistoryEntry> {
  using H = QueryHistoryEntry;
  static constexpr std::string_view name = "QueryHistoryEntry";
  static constexpr auto fields = std::make_tuple(
      field("id", &H::id), field("query", &H::query), field("timestamp", &H::timestamp),
      field("connectionId", &H::connection_id), field("durationMs", &H::duration_ms), field("status", &H::status),
      field("affectedRows", &H::affected_rows), field("scriptId", &H::script_id),
      field("errorMessage", &H::error_message));
};

struct TabState {
  std::string id;
  std::string title;
  std::string tab_type;
  std::string connection_id;
  OptText content;
  OptText file_path;
  // For both JSON members, an absent value is distinct from a present JSON null.
  std::optional<Json> metadata;         // kept exactly as received
  std::optional<Json> cursor_position;  // kept exactly as received
};

template <>
struct RecordSpec<TabState> {
  using T = TabState;
  static constexpr std::string_view name = "TabState";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("title", &T::title), field("tabType", &T::tab_type),
      field("connectionId", &T::connection_id), field("content", &T::content), field("filePath", &T::file_path),
      field("metadata", &T::metadata), field("cursorPosition", &T::cursor_position));
};

struct SessionState {
  std::vector<TabState> tabs;
  // The id stands apart from the tabs: removing a tab or changing its id does not update it.
  OptText active_tab_id;
};

template <>
struct RecordSpec<SessionState> {
  static constexpr std::string_view name = "SessionState";
  static constexpr auto fields =
      std::make_tuple(field("tabs", &SessionState::tabs), field("activeTabId", &SessionState::active_tab_id));
};

struct SnapshotInfo {
  std::string timestamp;  // the file name without its extension
  std::string path;
};

template <>
struct RecordSpec<SnapshotInfo> {
  static constexpr std::string_view name = "SnapshotInfo";
  static constexpr auto fields =
      std::make_tuple(field("timestamp", &SnapshotInfo::timestamp), field("path", &SnapshotInfo::path));
};

struct SnapshotSummary {
  std::string tab_id;
  std::string connection_id;
  OptText database;
  OptText schema;
  uint64_t snapshot_count = 0;
  OptText last_snapshot;
};

template <>
struct RecordSpec<SnapshotSummary> {
  using S = SnapshotSummary;
  static constexpr std::string_view name = "SnapshotSummary";
  static constexpr auto fields = std::make_tuple(
      field("tabId", &S::tab_id), field("connectionId", &S::connection_id), field("database", &S::database),
      field("schema", &S::schema), field("snapshotCount", &S::snapshot_count),
      field("lastSnapshot", &S::last_snapshot));
};

struct ImportProgress {
  // At 0 the counts alone cannot finish the import, so 0 of 0 is not an ending.
  uint64_t total = 0;
  uint64_t current = 0;
  uint64_t success_count = 0;
  uint64_t error_count = 0;
  // Not derived by the struct: it stays false until the code that fills the record sets it, and a
  // later change to total, current or message does not change it.
  bool is_finished = false;
  // The wording has an effect: at 100 of 100 rows the text "Importing..." keeps import_is_finished
  // false, and any other text makes it true.
  std::string message;
  std::vector<std::string> logs;
};

// True for "Finished" and for a fatal "Error: ..." ending, or once every row
// is handled and the stage is past "Importing...".
bool import_is_finished(uint64_t total, uint64_t current, std::string_view message);

template <>
struct RecordSpec<ImportProgress> {
  using P = ImportProgress;
  static constexpr std::string_view name = "ImportProgress";
  static constexpr auto fields = std::make_tuple(
      field("total", &P::total), field("current", &P::current), field("successCount", &P::success_count),
      field("errorCount", &P::error_count), field("isFinished", &P::is_finished), field("message", &P::message),
      field("logs", &P::logs));
};

struct ConnectResult {
  std::string server_version;
};

template <>
struct RecordSpec<ConnectResult> {
  static constexpr std::string_view name = "ConnectResult";
  static constexpr auto fields = std::make_tuple(field("serverVersion", &ConnectResult::server_version));
};

}  // namespace kavrin
