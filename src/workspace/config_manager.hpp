#pragma once
// The saved connections, `connections.json` in the data folder. Passwords
// live in the credential store, one entry per connection id; the file
// carries null in their place.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"
#include "platform/credentials/credential_store.hpp"

namespace kavrin {

class ConfigManager {
 public:
  static constexpr std::string_view kFileName = "connections.json";

  explicit ConfigManager(std::shared_ptr<CredentialStore> credentials);

  // The list in file order, each record with its password as if the file
  // held it. No file is an empty list. An unreadable password fails the load.
  Result<std::vector<ConnectionConfig>> load_connections(const std::filesystem::path& data_dir) const;

  // Makes the credential entries match the list (a password present, even
  // empty, is stored; the entries of the file's other connections and of
  // records without one go), then writes the whole file with null passwords.
  // A credential failure stops the save before the file.
  Status save_connections(const std::filesystem::path& data_dir, const std::vector<ConnectionConfig>& list) const;

  // Replaces the first record with the config's id in place, or appends it.
  Status save_connection(const std::filesystem::path& data_dir, const ConnectionConfig& config);
  // Removes every record with the id; the file is written even when none was.
  Status delete_connection(const std::filesystem::path& data_dir, std::string_view id);

 private:
  std::shared_ptr<CredentialStore> credentials_;
  // One load-change-save at a time, so overlapping edits never drop each other.
  std::mutex edit_mutex_;
};

}  // namespace kavrin
