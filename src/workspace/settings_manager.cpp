/*
 * Decides where the settings live, reads and writes them, and derives the data folder from them.
 * Creation takes the executable's folder when it passes the write probe, else the per-user
 * configuration folder, and then opens the file. Reads share one routine that answers a missing,
 * unreadable or unparsable file with the defaults and tries to put a fresh file in place. A
 * missing file is filled by a background task, so a settings write waits for that task first;
 * otherwise the late defaults could replace newer settings.
 */
#include "workspace/settings_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "platform/fs/file_io.hpp"
#include "platform/fs/xdg_dirs.hpp"

namespace kavrin {

namespace stdfs = std::filesystem;

namespace {

void create_folder_quietly(const stdfs::path& folder) { (void)files::create_private_directories(folder); }

}  // namespace

SettingsFolderCandidates system_settings_folder_candidates() {
  SettingsFolderCandidates c;
  if (auto exe = files::executable_dir(); exe.ok()) c.executable_dir = *exe;
  c.config_dir = files::app_config_dir();
  return c;
}

Result<stdfs::path> SettingsManager::choose_settings_folder(const SettingsFolderCandidates& candidates) {
  // A shared folder (another user's, or one others can write to) does not
  // qualify: they could plant links where our files go.
  if (candidates.executable_dir && is_writable(*candidates.executable_dir)) return *candidates.executable_dir;
  if (!candidates.config_dir.ok())
    return make_error(fmt::format("Could not find app config directory: {}", candidates.config_dir.error()));
  create_folder_quietly(*candidates.config_dir);
  KAVRIN_CHECK(files::check_private_folder(*candidates.config_dir));
  return *candidates.config_dir;
}

Result<std::shared_ptr<SettingsManager>> SettingsManager::create(const SettingsFolderCandidates& candidates,
                                                                 std::shared_ptr<CredentialStore> credentials) {
  KAVRIN_TRY(folder, choose_settings_folder(candidates));
  auto manager = std::make_shared<SettingsManager>(folder / kFileName, std::move(credentials));
  manager->open_file();
  return manager;
}

SettingsManager::SettingsManager(stdfs::path settings_file, std::shared_ptr<CredentialStore> credentials)
    : settings_file_(std::move(settings_file)), credentials_(std::move(credentials)) {}

void SettingsManager::open_file() const {
  create_folder_quietly(settings_file_.parent_path());
  read_or_repair();
}

AppSettings SettingsManager::default_settings() {
  // Only the total rule starts switched on. The other two still get limits, 100 entries per
  // connection and 30 days, so that switching one on later finds a value.
  AppSettings s;
  s.history_max_total = 1000;
  s.history_max_per_connection = 100;
  s.history_max_lifetime_days = 30;
  s.history_max_lifetime_hours = 0;
  s.history_max_lifetime_minutes = 0;
  s.enable_history_retention_total = true;
  s.enable_history_retention_per_connection = false;
  s.enable_history_retention_lifetime = false;
  return s;
}

void SettingsManager::write_defaults() const {
  // A failure is ignored: the caller still gets the defaults, and the next
  // read tries again.
  (void)files::write_file_atomic(settings_file_, to_json_pretty(default_settings()));
}

void SettingsManager::write_defaults_in_background() const {
  std::lock_guard lock(first_write_mutex_);
  // A wait of zero seconds only asks whether the earlier task has ended. The mutex covers both
  // this test and the assignment below, so two readers of a missing file cannot both start a task.
  if (first_write_.valid() && first_write_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  // The task uses this object. The last release of a std::async future blocks until its task ends,
  // and first_write_ is the last member, so it is destroyed first, while settings_file_ still
  // exists.
  first_write_ = std::async(std::launch::async, [this] { write_defaults(); }).share();
}

void SettingsManager::wait_for_first_write() const {
  std::shared_future<void> pending;
  {
    std::lock_guard lock(first_write_mutex_);
    // Copied under the lock but waited on outside it, so a slow disk does not hold up threads that
    // only test the future.
    pending = first_write_;
  }
  if (pending.valid()) pending.wait();
}

void SettingsManager::reinit() const {
  wait_for_first_write();
  stdfs::path backup = settings_file_;
  backup.replace_filename(kBackupName);
  std::error_code ec;
  // Replaces an older backup. When the rename fails, the error is dropped and the defaults are
  // still written.
  stdfs::rename(settings_file_, backup, ec);
  write_defaults();
}

AppSettings SettingsManager::read_or_repair() const {
  if (!files::metadata_readable(settings_file_)) {
    // The file will hold exactly these defaults.
    write_defaults_in_background();
    return default_settings();
  }
  auto text = files::read_text_file(settings_file_);
  if (!text.ok()) {
    reinit();
    return default_settings();
  }
  auto parsed = from_json_text<AppSettings>(*text);
  if (!parsed.ok()) {
    reinit();
    return default_settings();
  }
  return std::move(parsed).value();
}

AppSettings SettingsManager::load_settings_without_secret() const { return read_or_repair(); }

Result<AppSettings> SettingsManager::load_settings() const {
  AppSettings s = read_or_repair();
  if (!s.cloud_api_key) {
    KAVRIN_TRY(key, credentials_->get(CredentialKey::cloud_api_key()));
    s.cloud_api_key = std::move(key);
  }
  return s;
}

Status SettingsManager::write_settings(const AppSettings& settings) const {
  if (settings.cloud_api_key) {
    KAVRIN_CHECK(credentials_->set(CredentialKey::cloud_api_key(), *settings.cloud_api_key));
  } else {
    KAVRIN_CHECK(credentials_->remove(CredentialKey::cloud_api_key()));
  }
  // A copy, so the caller's record keeps its key while the one written out has none.
  AppSettings on_disk = settings;
  on_disk.cloud_api_key.reset();
  // Written after the defaults of a first start, never overwritten by them.
  wait_for_first_write();
  return files::write_file_atomic(settings_file_, to_json_pretty(on_disk));
}

Result<stdfs::path> SettingsManager::get_app_data_path() const {
  AppSettings s = read_or_repair();
  stdfs::path folder;
  if (s.app_data_path && files::metadata_readable(*s.app_data_path)) {
    folder = *s.app_data_path;
  } else {
    folder = settings_file_.parent_path();
    // A bare file name such as settings.json has an empty parent; "." names the same folder in a
    // form the checks accept as a path.
    if (folder.empty()) folder = ".";
    if (!files::metadata_readable(folder)) create_folder_quietly(folder);
  }
  // A planted connections.json must not be listed, nor sessions and scripts
  // written below a folder another user can swap.
  KAVRIN_CHECK(files::check_private_folder_chain(folder));
  return folder;
}

// Creates the folder if needed, requires it to be private, then proves write access by making a
// probe file. The first attempt may find a leftover probe and remove it; the second then creates
// its own. If the name is taken again, the answer is false.
bool SettingsManager::is_writable(const stdfs::path& folder) {
  if (!files::create_private_directories(folder).ok()) return false;
  if (!files::check_private_folder(folder).ok()) return false;
  const stdfs::path probe = folder / kWriteTestName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Created new, never opened through a link or over a file.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    // O_EXCL reports EEXIST for a link too, even a dangling one. The lstat below sees the link
    // itself, not its target, so it is left in place and the folder does not qualify.
    if (errno != EEXIST) return false;
    // A probe an interrupted run left is removed; anything else there is not ours.
    struct stat st {};
    if (::lstat(probe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::unlink(probe.c_str()) != 0) {
      return false;
    }
  }
  return false;
}

}  // namespace kavrin
