/*
 * Keeps secrets in an ordered map from kind and connection id to text. One mutex covers the map
 * and the two failure switches, so flipping a switch never lands in the middle of an operation.
 * While a switch is on, the operations it governs return an error before they touch the map, so
 * the entries are intact once it is off again.
 */
#include "platform/credentials/in_memory_credential_store.hpp"

namespace kavrin {

std::pair<int, std::string> InMemoryCredentialStore::slot(const CredentialKey& key) {
  return {static_cast<int>(key.kind), key.connection_id};
}

Result<std::optional<std::string>> InMemoryCredentialStore::get(const CredentialKey& key) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return make_error(std::string(kUnavailable));
  auto it = entries_.find(slot(key));
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status InMemoryCredentialStore::set(const CredentialKey& key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return make_error(std::string(kUnavailable));
  // Overwrites the secret a key already has, so size() grows only for a new key.
  entries_[slot(key)] = std::string(secret);
  return {};
}

Status InMemoryCredentialStore::remove(const CredentialKey& key) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return make_error(std::string(kUnavailable));
  entries_.erase(slot(key));
  return {};
}

Result<std::vector<std::string>> InMemoryCredentialStore::connection_ids() {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return make_error(std::string(kUnavailable));
  std::vector<std::string> ids;
  // The ids come out in ascending order, because all passwords share the first half of the map
  // key.
  for (const auto& [k, v] : entries_)
    if (k.first == static_cast<int>(CredentialKey::Kind::ConnectionPassword)) ids.push_back(k.second);
  return ids;
}

void InMemoryCredentialStore::fail_reads(bool on) {
  std::lock_guard lock(mutex_);
  fail_reads_ = on;
}

void InMemoryCredentialStore::fail_writes(bool on) {
  std::lock_guard lock(mutex_);
  fail_writes_ = on;
}

size_t InMemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kavrin
