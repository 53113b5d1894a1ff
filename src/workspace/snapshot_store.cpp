/*
 * Keeps dated copies of a tab's text, one file per changed save, in folders nested by connection,
 * database, schema and tab. A save compares the text with the newest file, writes a new one named
 * by local time, then applies the age and count limits. The stamps have a fixed width, so their
 * byte order is their time order; the search for the newest file, the count limit and the sorted
 * lists rest on that. Reading takes a path only if it resolves below the snapshots folder. The
 * summary walks the tree and turns folder names back into tab fields.
 */
#include "workspace/snapshot_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "common/text.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/path_segment.hpp"

namespace kavrin::workspace {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kOutsideSnapshots = "The path is not inside the snapshots folder";

bool has_value_text(const OptText& v) { return v && !v->empty(); }

// An empty value passes because it adds no folder level; only text that becomes a folder name has
// to be a single path segment.
Status check_name(std::string_view value, std::string_view what) {
  if (value.empty()) return {};
  return files::check_path_segment(value, what);
}

// Whether the listing stops at an entry that cannot be read or skips the rest.
enum class BadEntry { Fail, Skip };

Result<std::vector<stdfs::directory_entry>> list_folder(const stdfs::path& folder, BadEntry bad) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  // A folder that cannot be opened is an error with either BadEntry value; the choice matters only
  // when reading fails midway.
  if (ec) return make_error(ec.message());
  std::vector<stdfs::directory_entry> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // What an interrupted write left is no snapshot; a stale one goes.
    if (files::is_atomic_temp_name(it->path().filename().native())) {
      files::remove_if_stale_atomic_temp(it->path());
      continue;
    }
    entries.push_back(*it);
  }
  // The iterator cannot go on past a failed read: with Skip the rest is left out.
  if (ec && bad == BadEntry::Fail) return make_error(ec.message());
  return entries;
}

void sort_by_name(std::vector<stdfs::directory_entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
}

// Local wall-clock seconds of a date and time, without any zone.
int64_t wall_seconds(int64_t year, unsigned month, unsigned day, int hour, int minute, int second) {
  // Meant for differences only: the same clock time one calendar day later is 86400 more, even
  // when a clock change made that day 23 or 25 hours long.
  return rfc3339::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

int64_t local_wall_seconds(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return wall_seconds(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// unlink, not remove: a sub-folder of a tab folder is never deleted.
void delete_file(const stdfs::path& p) { ::unlink(p.c_str()); }

// Also drops what it deletes from the list, so the count limit that follows sees only the rest. A
// file whose name is no valid stamp has no known age and stays.
void apply_age_limit(std::vector<stdfs::directory_entry>& entries, uint64_t days, std::time_t now) {
  const int64_t now_wall = local_wall_seconds(now);
  std::erase_if(entries, [&](const stdfs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    if (!text::is_valid_utf8(name)) return false;
    auto stamp = parse_snapshot_stamp(e.path().stem().string());
    if (!stamp) return false;
    const int64_t whole_days = (now_wall - *stamp) / 86400;  // truncated: a future stamp is 0 or less
    // With a limit of 7, an age of 7 days 23 hours truncates to 7 and stays, while 8 full days
    // goes. Testing for 0 or less first keeps a negative age from becoming a huge unsigned number.
    if (whole_days <= 0 || static_cast<uint64_t>(whole_days) <= days) return false;
    delete_file(e.path());
    return true;
  });
}

void apply_count_limit(std::vector<stdfs::directory_entry>& entries, uint64_t count) {
  if (entries.size() <= count) return;
  sort_by_name(entries);
  // With 12 entries and a limit of 10 the excess is 2, and the loop deletes the first two in name
  // order, the oldest stamps.
  const size_t excess = entries.size() - count;
  for (size_t i = 0; i < excess; ++i) delete_file(entries[i].path());
}

bool is_utf8_path(const stdfs::path& p) { return text::is_valid_utf8(p.native()); }

// True when `inner` has every component of `outer` and at least one more.
bool lies_below(const stdfs::path& inner, const stdfs::path& outer) {
  // Compared by component, not as text: /d/snapshots2/a begins with the text /d/snapshots but does
  // not lie below it.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

std::string folder_name(const stdfs::path& name) {
  return text::is_valid_utf8(name.native()) ? name.string() : std::string();
}

}  // namespace

std::optional<int64_t> parse_snapshot_stamp(std::string_view s) {
  // The form is 20240305_140709: 15 bytes with the underscore at index 8. Testing the size first
  // keeps every index used below in range.
  if (s.size() != 15 || s[8] != '_') return std::nullopt;
  auto number = [&](size_t pos, size_t count) -> std::optional<unsigned> {
    unsigned v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
  };
  auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The day must exist in its month: it survives a round trip through the calendar.
  int64_t y = 0;
  unsigned m = 0, d = 0;
  rfc3339::civil_from_days(rfc3339::days_from_civil(*year, *month, *day), y, m, d);
  // 30 February 2023 comes back as 2 March, so the month differs and the stamp is refused.
  if (m != *month || d != *day) return std::nullopt;
  // Local wall time like that of local_wall_seconds, so the two can be subtracted without knowing
  // the zone.
  return wall_seconds(*year, *month, *day, static_cast<int>(*hour), static_cast<int>(*minute),
                      static_cast<int>(*second));
}

// The counterpart of parse_snapshot_stamp; the two must change together, or the age limit no
// longer recognises the files. The zero padding is what makes name order equal time order.
std::string snapshot_stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string(buf, n);
}

Result<stdfs::path> SnapshotStore::get_specific_snapshot_dir(const stdfs::path& data_folder, const SnapshotTab& tab) {
  // All four names are checked before any folder is made, so a refused tab leaves nothing on disk.
  KAVRIN_CHECK(check_name(tab.connection_id, "connection id"));
  if (tab.database) KAVRIN_CHECK(check_name(*tab.database, "database"));
  if (tab.schema) KAVRIN_CHECK(check_name(*tab.schema, "schema"));
  KAVRIN_CHECK(check_name(tab.tab_id, "tab id"));

  stdfs::path folder = data_folder / kFolderName;
  if (!tab.connection_id.empty()) folder /= tab.connection_id;
  // A schema counts only below a database: connection c1 with schema s1, no database and tab t1
  // gives c1/t1.
  if (has_value_text(tab.database)) {
    folder /= *tab.database;
    if (has_value_text(tab.schema)) folder /= *tab.schema;
  }
  if (!tab.tab_id.empty()) folder /= tab.tab_id;

  std::error_code ec;
  if (!stdfs::exists(folder, ec)) KAVRIN_CHECK(files::create_private_directories(folder));
  return folder;
}

Status SnapshotStore::save_snapshot(const SnapshotTab& tab, std::string_view content,
                                    const SnapshotLimits& limits) const {
  // Not std::time(): it reads the kernel's coarse clock, which can still show the
  // previous second for a few milliseconds after other clocks have moved on, so a
  // save right after one named by that second would replace it.
  return save_snapshot(tab, content, limits, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

Status SnapshotStore::save_snapshot(const SnapshotTab& tab, std::string_view content, const SnapshotLimits& limits,
                                    std::time_t now) const {
  KAVRIN_TRY(folder, get_specific_snapshot_dir(data_folder_, tab));
  KAVRIN_TRY(entries, list_folder(folder, BadEntry::Skip));
  if (!entries.empty()) {
    const auto newest = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    auto text = files::read_text_file(newest->path());
    // Only the newest text is compared, so saving A, B and A again makes three files. A newest
    // file that cannot be read counts as different. This return also skips both limits.
    if (text.ok() && *text == content) return {};  // nothing new to keep
  }

  // Written before anything is pruned, so a failed write costs no older snapshot.
  KAVRIN_CHECK(files::write_file_atomic(folder / (snapshot_stamp(now) + ".sql"), content));

  // Listed again so that the new file counts towards the limits. Age goes first; the count then
  // applies to what it left.
  KAVRIN_TRY(after, list_folder(folder, BadEntry::Skip));
  if (limits.days) apply_age_limit(after, *limits.days, now);
  if (limits.count) apply_count_limit(after, *limits.count);
  return {};
}

Result<std::vector<SnapshotInfo>> SnapshotStore::get_snapshots(const SnapshotTab& tab) const {
  KAVRIN_TRY(folder, get_specific_snapshot_dir(data_folder_, tab));
  std::error_code ec;
  if (!stdfs::exists(folder, ec)) return std::vector<SnapshotInfo>();
  KAVRIN_TRY(entries, list_folder(folder, BadEntry::Fail));
  std::vector<SnapshotInfo> list;
  for (const auto& e : entries) {
    // Paths are handed out as text and come back through read_snapshot, so a path that is not
    // UTF-8 is left out, as are sub-folders.
    if (!e.is_regular_file(ec) || !is_utf8_path(e.path())) continue;
    list.push_back(SnapshotInfo{e.path().stem().string(), e.path().string()});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.timestamp > b.timestamp; });
  return list;
}

Result<std::string> SnapshotStore::read_snapshot(std::string_view path_text) const {
  // System calls end a path at a NUL byte, so the file opened could differ from the text that was
  // checked.
  if (path_text.empty() || path_text.find('\0') != std::string_view::npos)
    return make_error(std::string(kOutsideSnapshots));
  std::error_code ec;
  // Both sides are made canonical, so a data folder that is itself reached through a link still
  // matches.
  const stdfs::path root = stdfs::canonical(snapshots_root(), ec);
  if (ec) return make_error(std::string(kOutsideSnapshots));  // no snapshots folder: nothing lies inside
  const stdfs::path requested(path_text);
  const stdfs::path resolved = stdfs::canonical(requested, ec);
  if (ec) {
    // Say why a path fails only when it would lie inside; elsewhere it is just refused.
    std::error_code weak_ec;
    // Resolves the part that exists and normalizes the rest, so a snapshot deleted since it was
    // listed still counts as inside and gets its real error.
    const stdfs::path weak = stdfs::weakly_canonical(requested, weak_ec);
    if (weak_ec || !lies_below(weak, root)) return make_error(std::string(kOutsideSnapshots));
    return make_error(ec.message());
  }
  if (!lies_below(resolved, root)) return make_error(std::string(kOutsideSnapshots));
  // Opens the resolved path, the one just checked, not the text of the request.
  return files::read_text_file(resolved);
}

Result<std::vector<SnapshotSummary>> SnapshotStore::get_all_snapshots_summary() const {
  const stdfs::path root = snapshots_root();
  std::error_code ec;
  if (!stdfs::exists(root, ec)) return std::vector<SnapshotSummary>();
  std::vector<SnapshotSummary> list;
  KAVRIN_CHECK(scan_snapshots(list, root, root));
  std::stable_sort(list.begin(), list.end(), [](const SnapshotSummary& a, const SnapshotSummary& b) {
    // Rows without a last snapshot go to the end. Two such rows compare as equal, which the strict
    // ordering of the sort requires.
    if (!b.last_snapshot) return a.last_snapshot.has_value();
    return a.last_snapshot && *a.last_snapshot > *b.last_snapshot;
  });
  return list;
}

// Adds at most one row for this folder, after the rows of its sub-folders. A folder that cannot be
// listed ends the whole walk with an error.
Status scan_snapshots(std::vector<SnapshotSummary>& list, const stdfs::path& folder, const stdfs::path& root) {
  std::error_code ec;
  if (!stdfs::exists(folder, ec)) return {};
  KAVRIN_TRY(entries, list_folder(folder, BadEntry::Fail));

  bool holds_snapshots = false;
  std::vector<std::string> stems;
  for (const auto& e : entries) {
    const bool is_link = e.is_symlink(ec);
    if (e.is_directory(ec)) {
      // A linked folder is not walked: the walk stays inside the snapshots
      // folder and cannot loop.
      if (!is_link) KAVRIN_CHECK(scan_snapshots(list, e.path(), root));
      continue;
    }
    if (e.path().extension() != ".sql") continue;
    // Set before the UTF-8 test: a folder whose only .sql names are not UTF-8 still gets a row,
    // with count 0 and no last snapshot.
    holds_snapshots = true;
    const std::string stem = e.path().stem().string();
    if (text::is_valid_utf8(stem)) stems.push_back(stem);
  }
  if (!holds_snapshots) return {};

  std::vector<std::string> names;
  for (const auto& name : folder.lexically_relative(root)) {
    if (name.empty() || name == ".") continue;
    // Pushed even when the name turns out empty, because the number of levels decides which field
    // each name fills.
    names.push_back(folder_name(name));
  }
  // Files lying directly in the snapshots folder belong to no connection and give no row.
  if (names.empty()) return {};

  SnapshotSummary summary;
  summary.connection_id = names.front();
  // c1/db/t1 has three levels, so db is the database and t1 the tab. A single level fills both
  // connection and tab; beyond four, only the first and last names are used.
  switch (names.size()) {
    case 2: summary.tab_id = names[1]; break;
    case 3:
      summary.database = names[1];
      summary.tab_id = names[2];
      break;
    case 4:
      summary.database = names[1];
      summary.schema = names[2];
      summary.tab_id = names[3];
      break;
    default: summary.tab_id = names.back(); break;
  }
  summary.snapshot_count = stems.size();
  if (!stems.empty()) summary.last_snapshot = *std::max_element(stems.begin(), stems.end());
  list.push_back(std::move(summary));
  return {};
}

}  // namespace kavrin::workspace
