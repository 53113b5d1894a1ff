#pragma once
// The query history: every run of an editor tab, oldest first, in
// history/query-history.json of the data folder. Nothing is kept in memory;
// each call reads the file, and an add rewrites it whole after pruning by the
// retention settings of that moment. One process-wide lock serialises every
// call, so concurrent adds never lose an entry; adds that wait for a rewrite
// are written together by the next one.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "models/records.hpp"
#include "models/workspace_records.hpp"

namespace kavrin::workspace {

class QueryHistoryStore {
 public:
  static constexpr std::string_view kFolderName = "history";
  static constexpr std::string_view kFileName = "query-history.json";
  static constexpr std::string_view kBackupName = "query-history.json.bak";

  explicit QueryHistoryStore(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}

  // data folder/history, created when missing.
  static Result<std::filesystem::path> get_history_dir(const std::filesystem::path& data_folder);

  // Appends `entry` and applies the retention rules of `settings` with `now`
  // as the current instant. An unreadable file is kept as
  // query-history.json.bak and the list starts anew.
  Status add(QueryHistoryEntry entry, const AppSettings& settings, rfc3339::Instant now) const;
  Status add(QueryHistoryEntry entry, const AppSettings& settings) const;

  // The whole list in file order; no file reads as an empty list.
  Result<std::vector<QueryHistoryEntry>> get_all() const;
  // The entries whose scriptId equals `tab_id` byte for byte.
  Result<std::vector<QueryHistoryEntry>> get_for_tab(std::string_view tab_id) const;
  // Deletes the file; a missing file is no error.
  Status clear() const;

 private:
  std::filesystem::path data_folder_;
};

// The entry limit that holds when no other total is configured: the switch
// of the total rule only chooses between this and `historyMaxTotal`.
inline constexpr uint32_t kDefaultHistoryMaxTotal = 1000;

// The lifetime rule, then the per-connection rule, then the total rule, each
// on the result of the one before. The list is oldest first.
void apply_history_retention(std::vector<QueryHistoryEntry>& entries, const AppSettings& settings,
                             rfc3339::Instant now);

rfc3339::Instant current_instant();

}  // namespace kavrin::workspace
