#include "workspace/config_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "models/json_text.hpp"
#include "platform/fs/file_io.hpp"

namespace kavrin {

namespace stdfs = std::filesystem;

namespace {

void ensure_folder(const stdfs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  (void)files::create_private_directories(folder);  // a failure shows at the file operation
}

// The ids of the records the file holds now, read leniently: a file the
// strict reader refuses still names the connections whose entries it owns.
std::set<std::string> ids_in_file(const stdfs::path& file) {
  std::set<std::string> ids;
  auto text = files::read_text_file(file);
  if (!text.ok()) return ids;
  auto parsed = parse_json(*text);
  if (!parsed.ok() || !parsed->is_array()) return ids;
  for (const auto& record : *parsed) {
    if (record.is_object() && record.contains("id") && record["id"].is_string()) ids.insert(record["id"].get<std::string>());
  }
  return ids;
}

}  // namespace

ConfigManager::ConfigManager(std::shared_ptr<CredentialStore> credentials) : credentials_(std::move(credentials)) {}

Result<std::vector<ConnectionConfig>> ConfigManager::load_connections(const stdfs::path& data_dir) const {
  ensure_folder(data_dir);
  const stdfs::path file = data_dir / kFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::vector<ConnectionConfig>{};
  KAVRIN_TRY(text, files::read_text_file(file));
  KAVRIN_TRY(list, from_json_text<std::vector<ConnectionConfig>>(text));
  for (auto& c : list) {
    if (c.password) continue;
    KAVRIN_TRY(secret, credentials_->get(CredentialKey::connection_password(c.id)));
    c.password = std::move(secret);
  }
  return list;
}

Status ConfigManager::save_connections(const stdfs::path& data_dir, const std::vector<ConnectionConfig>& list) const {
  ensure_folder(data_dir);

  std::set<std::string> with_password;
  for (const auto& c : list) {
    // One entry per id: a later record with the same id (a hand-edited file)
    // must not overwrite the password of the first, which the commands edit.
    if (!c.password || with_password.count(c.id)) continue;
    KAVRIN_CHECK(credentials_->set(CredentialKey::connection_password(c.id), *c.password));
    with_password.insert(c.id);
  }
  // Only entries of connections this folder knows go: the store is shared by
  // every data folder, and another folder's passwords are not ours to drop.
  std::set<std::string> known = ids_in_file(data_dir / kFileName);
  for (const auto& c : list) known.insert(c.id);
  for (const auto& id : known) {
    if (!with_password.count(id)) KAVRIN_CHECK(credentials_->remove(CredentialKey::connection_password(id)));
  }

  std::vector<ConnectionConfig> on_disk = list;
  for (auto& c : on_disk) c.password.reset();
  return files::write_file_atomic(data_dir / kFileName, to_json_pretty(on_disk));
}

Status ConfigManager::save_connection(const stdfs::path& data_dir, const ConnectionConfig& config) {
  std::lock_guard lock(edit_mutex_);
  KAVRIN_TRY(list, load_connections(data_dir));
  auto it = std::find_if(list.begin(), list.end(), [&](const ConnectionConfig& c) { return c.id == config.id; });
  if (it != list.end()) {
    *it = config;
  } else {
    list.push_back(config);
  }
  return save_connections(data_dir, list);
}

Status ConfigManager::delete_connection(const stdfs::path& data_dir, std::string_view id) {
  std::lock_guard lock(edit_mutex_);
  KAVRIN_TRY(list, load_connections(data_dir));
  std::erase_if(list, [&](const ConnectionConfig& c) { return c.id == id; });
  return save_connections(data_dir, list);
}

}  // namespace kavrin
