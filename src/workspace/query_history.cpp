#include "workspace/query_history.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "models/record_io.hpp"
#include "platform/fs/file_io.hpp"
#include "workspace/workspace_files.hpp"

namespace kavrin::workspace {

namespace stdfs = std::filesystem;

namespace {

// Guards query-history.json for every store object in the process.
std::mutex history_file_mutex;

// An add waiting for its rewrite. Adds that arrive while a rewrite is under
// way are written together by the next one, in the order they arrived, so
// one fsync serves them all; each caller still returns only once its entry
// is on disk.
struct PendingAdd {
  stdfs::path folder;
  QueryHistoryEntry entry;
  const AppSettings* settings;
  rfc3339::Instant now;
  Status result;
  bool done = false;
};

std::mutex pending_mutex;
std::condition_variable pending_done;
std::vector<PendingAdd*> pending_adds;
bool rewrite_under_way = false;

bool is_on(const std::optional<bool>& flag) { return flag.value_or(false); }

void apply_lifetime(std::vector<QueryHistoryEntry>& entries, const AppSettings& s, rfc3339::Instant now) {
  if (!is_on(s.enable_history_retention_lifetime)) return;
  // At most about 6.4e12 minutes, so neither the sum nor the seconds overflow.
  const uint64_t minutes = uint64_t{s.history_max_lifetime_days.value_or(0)} * 1440 +
                           uint64_t{s.history_max_lifetime_hours.value_or(0)} * 60 +
                           s.history_max_lifetime_minutes.value_or(0);
  if (minutes == 0) return;
  const rfc3339::Instant cutoff{now.seconds - static_cast<int64_t>(minutes * 60), now.nanos};
  std::erase_if(entries, [&](const QueryHistoryEntry& e) {
    auto stamp = rfc3339::parse(e.timestamp);
    return stamp && *stamp < cutoff;  // an unreadable stamp keeps its entry
  });
}

void apply_per_connection(std::vector<QueryHistoryEntry>& entries, const AppSettings& s) {
  if (!is_on(s.enable_history_retention_per_connection) || !s.history_max_per_connection) return;
  const uint32_t limit = *s.history_max_per_connection;
  std::unordered_map<std::string_view, uint32_t> kept;
  std::vector<bool> keep(entries.size());
  for (size_t i = entries.size(); i-- > 0;) {
    uint32_t& count = kept[entries[i].connection_id];
    if (count < limit) {
      ++count;
      keep[i] = true;
    }
  }
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) {
      if (out != i) entries[out] = std::move(entries[i]);
      ++out;
    }
  }
  entries.resize(out);
}

void apply_total(std::vector<QueryHistoryEntry>& entries, const AppSettings& s) {
  uint32_t limit = kDefaultHistoryMaxTotal;
  if (is_on(s.enable_history_retention_total) && s.history_max_total) limit = *s.history_max_total;
  if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - limit);
}

// The list in the file; no file is an empty list.
Result<std::vector<QueryHistoryEntry>> load_list(const stdfs::path& file) {
  KAVRIN_TRY(text, read_text_if_present(file));
  if (!text) return std::vector<QueryHistoryEntry>();
  return from_json_text<std::vector<QueryHistoryEntry>>(*text);
}

}  // namespace

rfc3339::Instant current_instant() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {seconds.count(),
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
}

void apply_history_retention(std::vector<QueryHistoryEntry>& entries, const AppSettings& settings,
                             rfc3339::Instant now) {
  apply_lifetime(entries, settings, now);
  apply_per_connection(entries, settings);
  apply_total(entries, settings);
}

Result<stdfs::path> QueryHistoryStore::get_history_dir(const stdfs::path& data_folder) {
  return ensure_subfolder(data_folder, kFolderName);
}

Status QueryHistoryStore::add(QueryHistoryEntry entry, const AppSettings& settings) const {
  return add(std::move(entry), settings, current_instant());
}

namespace {

// One rewrite of `folder`'s file for `adds`, each appended and pruned by its
// own settings and instant, exactly as if they had been added one by one.
Status write_adds(const stdfs::path& folder, const std::vector<PendingAdd*>& adds) {
  const stdfs::path file = folder / QueryHistoryStore::kFileName;
  KAVRIN_TRY(text, read_text_if_present(file));
  std::vector<QueryHistoryEntry> entries;
  if (text) {
    auto parsed = from_json_text<std::vector<QueryHistoryEntry>>(*text);
    if (parsed.ok()) {
      entries = std::move(parsed).value();
    } else {
      // Set the unreadable file aside rather than lose it, and start anew.
      std::error_code ec;
      stdfs::rename(file, folder / QueryHistoryStore::kBackupName, ec);
      if (ec) return make_error(ec.message());
    }
  }
  for (PendingAdd* add : adds) {
    entries.push_back(std::move(add->entry));
    apply_history_retention(entries, *add->settings, add->now);
  }
  return files::write_file_atomic(file, to_json_pretty(entries));
}

// Writes every waiting add, a rewrite per data folder, in arrival order.
void write_batch(std::vector<PendingAdd*>& batch) {
  std::lock_guard lock(history_file_mutex);
  std::vector<bool> written(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (written[i]) continue;
    std::vector<PendingAdd*> same_folder;
    for (size_t j = i; j < batch.size(); ++j) {
      if (!written[j] && batch[j]->folder == batch[i]->folder) {
        same_folder.push_back(batch[j]);
        written[j] = true;
      }
    }
    const Status status = write_adds(batch[i]->folder, same_folder);
    for (PendingAdd* add : same_folder) add->result = status;
  }
}

}  // namespace

Status QueryHistoryStore::add(QueryHistoryEntry entry, const AppSettings& settings, rfc3339::Instant now) const {
  KAVRIN_TRY(folder, get_history_dir(data_folder_));
  PendingAdd me{std::move(folder), std::move(entry), &settings, now, {}, false};
  std::unique_lock lock(pending_mutex);
  pending_adds.push_back(&me);
  while (!me.done) {
    if (rewrite_under_way) {
      pending_done.wait(lock);
      continue;
    }
    // No rewrite is running: this caller writes everything that waits.
    rewrite_under_way = true;
    std::vector<PendingAdd*> batch;
    batch.swap(pending_adds);
    lock.unlock();
    try {
      write_batch(batch);
    } catch (const std::exception& e) {
      // The waiters must not be left waiting on a rewrite that failed.
      for (PendingAdd* add : batch) add->result = make_error(e.what());
    }
    lock.lock();
    for (PendingAdd* add : batch) add->done = true;
    rewrite_under_way = false;
    pending_done.notify_all();
  }
  return std::move(me.result);
}

Result<std::vector<QueryHistoryEntry>> QueryHistoryStore::get_all() const {
  KAVRIN_TRY(folder, get_history_dir(data_folder_));
  std::lock_guard lock(history_file_mutex);
  return load_list(folder / kFileName);
}

Result<std::vector<QueryHistoryEntry>> QueryHistoryStore::get_for_tab(std::string_view tab_id) const {
  KAVRIN_TRY(entries, get_all());
  std::erase_if(entries, [&](const QueryHistoryEntry& e) { return !e.script_id || *e.script_id != tab_id; });
  return entries;
}

Status QueryHistoryStore::clear() const {
  KAVRIN_TRY(folder, get_history_dir(data_folder_));
  std::lock_guard lock(history_file_mutex);
  // unlink, not remove: a folder of that name is not the history file.
  if (::unlink((folder / kFileName).c_str()) != 0 && errno != ENOENT) return make_error(files::system_error_text(errno));
  return {};
}

}  // namespace kavrin::workspace
