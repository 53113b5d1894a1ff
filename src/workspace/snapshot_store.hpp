#pragma once
// Tab snapshots: copies of an editor tab's text, one `.sql` file per save,
// named by the local time of the save ("%Y%m%d_%H%M%S"), in one folder per
// tab below snapshots/ of the data folder:
//   snapshots/<connectionId>[/<database>[/<schema>]]/<tabId>
// The store keeps nothing in memory and takes no lock; the pages save one
// snapshot at a time.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/workspace_records.hpp"

namespace kavrin::workspace {

// Which tab a snapshot belongs to. Each value becomes at most one folder
// name: an empty connection or tab id adds no level, the database only when
// not empty, the schema only below a database.
struct SnapshotTab {
  std::string connection_id;
  OptText database;
  OptText schema;
  std::string tab_id;
};

struct SnapshotLimits {
  std::optional<uint64_t> count;  // most snapshots kept in the tab folder
  std::optional<uint64_t> days;   // whole days of age above which a stamped file goes
};

class SnapshotStore {
 public:
  static constexpr std::string_view kFolderName = "snapshots";

  explicit SnapshotStore(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}

  // The tab's folder, created with its parents when missing. A value that
  // could name another place ("/", ".", "..", NUL) is refused first.
  static Result<std::filesystem::path> get_specific_snapshot_dir(const std::filesystem::path& data_folder,
                                                                 const SnapshotTab& tab);

  // Writes `content` as the snapshot of second `now`, unless the newest file
  // of the tab already holds exactly that text; then prunes by the limits.
  Status save_snapshot(const SnapshotTab& tab, std::string_view content, const SnapshotLimits& limits,
                       std::time_t now) const;
  Status save_snapshot(const SnapshotTab& tab, std::string_view content, const SnapshotLimits& limits) const;

  // Every file of the tab folder, newest (greatest name) first.
  Result<std::vector<SnapshotInfo>> get_snapshots(const SnapshotTab& tab) const;

  // The text of a file inside the snapshots folder; any path that resolves
  // elsewhere is refused before anything is read.
  Result<std::string> read_snapshot(std::string_view path) const;

  // One summary per folder that holds `.sql` files, most recent first.
  Result<std::vector<SnapshotSummary>> get_all_snapshots_summary() const;

  std::filesystem::path snapshots_root() const { return data_folder_ / kFolderName; }

 private:
  std::filesystem::path data_folder_;
};

// Appends one summary per folder below `folder` (children first) that holds
// `.sql` files; `root` is the snapshots folder the names are counted from.
Status scan_snapshots(std::vector<SnapshotSummary>& list, const std::filesystem::path& folder,
                      const std::filesystem::path& root);

// The local time of `t` as "%Y%m%d_%H%M%S".
std::string snapshot_stamp(std::time_t t);
// A "YYYYMMDD_HHMMSS" name as wall-clock seconds (the calendar read as UTC);
// anything else, an impossible date included, is no stamp.
std::optional<int64_t> parse_snapshot_stamp(std::string_view name);

}  // namespace kavrin::workspace
