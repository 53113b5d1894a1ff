#pragma once
// The settings file `settings.json` and the data folder under which every
// workspace store keeps its files. Nothing is cached: each call reads the
// file, so a hand edit takes effect at the next read. The cloud API key lives
// in the credential store; the file carries null in its place.

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.hpp"
#include "models/records.hpp"
#include "platform/credentials/credential_store.hpp"

namespace kavrin {

// The folders the settings folder is chosen from, first that qualifies. The
// working folder is never one: a settings.json planted in a downloaded
// folder would choose the data folder for whoever starts the app there.
struct SettingsFolderCandidates {
  std::optional<std::filesystem::path> executable_dir;
  // The per-user configuration folder, or the reason it cannot be named.
  Result<std::filesystem::path> config_dir = make_error("no configuration folder");
};

// The running process's candidates: its executable's folder and
// $XDG_CONFIG_HOME/com.orlenk.kavrin-desk.
SettingsFolderCandidates system_settings_folder_candidates();

class SettingsManager {
 public:
  static constexpr std::string_view kFileName = "settings.json";
  static constexpr std::string_view kBackupName = "settings.json.bak";
  static constexpr std::string_view kWriteTestName = ".kavrinex_write_test";

  // Chooses the settings folder, then creates or repairs the file. Fails only
  // when no candidate qualifies and the configuration folder has no name.
  static Result<std::shared_ptr<SettingsManager>> create(const SettingsFolderCandidates& candidates,
                                                         std::shared_ptr<CredentialStore> credentials);
  static Result<std::filesystem::path> choose_settings_folder(const SettingsFolderCandidates& candidates);

  // A manager on a known settings file (which `create` would open).
  SettingsManager(std::filesystem::path settings_file, std::shared_ptr<CredentialStore> credentials);

  // The settings with the cloud API key as if the file held it. Fails only
  // when the key must come from the credential store and that store fails:
  // an unreadable key is never passed off as no key.
  Result<AppSettings> load_settings() const;
  // The settings as the file has them, without asking the credential store:
  // for readers that need no secret (data folder, retention, cache lifetime).
  // Never fails; may create or repair the file.
  AppSettings load_settings_without_secret() const;
  // Puts the key into the credential store (an absent key removes the entry),
  // then writes the record whole with null at the key. A failing credential
  // store fails the write before the file is touched.
  Status write_settings(const AppSettings& settings) const;
  // The configured `appDataPath` when something exists there, else the
  // settings folder (created when missing). Refused, before anything in it
  // is read or written, when it or a folder above it belongs to another user
  // or others may write to it (check_private_folder_chain).
  Result<std::filesystem::path> get_app_data_path() const;
  // Moves the file to settings.json.bak and writes the defaults.
  void reinit() const;
  // Waits for the defaults of a first start, written in the background.
  void wait_for_first_write() const;

  static bool is_writable(const std::filesystem::path& folder);
  static AppSettings default_settings();

  const std::filesystem::path& settings_file() const { return settings_file_; }

 private:
  // The file's record, or the defaults after creating or repairing it.
  AppSettings read_or_repair() const;
  // The defaults go to the file only: a repair never touches the stored key.
  void write_defaults() const;
  // A missing file gets the defaults on a thread of its own, so that a first
  // start does not wait for their sync. Started again only once the last
  // such write ended (a failed one is tried again by the next read).
  void write_defaults_in_background() const;
  void open_file() const;

  std::filesystem::path settings_file_;
  std::shared_ptr<CredentialStore> credentials_;
  mutable std::mutex first_write_mutex_;
  mutable std::shared_future<void> first_write_;
};

}  // namespace kavrin
