#pragma once
// The system's credential store behind one interface: the cloud API key and
// one password entry per saved connection id. Secrets never appear in the
// error texts of an implementation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kavrin {

struct CredentialKey {
  enum class Kind { CloudApiKey, ConnectionPassword };
  Kind kind = Kind::CloudApiKey;
  std::string connection_id;  // for a connection password

  static CredentialKey cloud_api_key() { return CredentialKey{Kind::CloudApiKey, {}}; }
  static CredentialKey connection_password(std::string id) {
    return CredentialKey{Kind::ConnectionPassword, std::move(id)};
  }
  bool operator==(const CredentialKey&) const = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's secret, or nothing when there is no entry. A store that is
  // locked, refuses access or cannot be reached answers an error, never
  // "no entry": a caller that took it for "no entry" would later remove the
  // secret.
  virtual Result<std::optional<std::string>> get(const CredentialKey& key) = 0;
  // Creates or replaces the entry.
  virtual Status set(const CredentialKey& key, std::string_view secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual Status remove(const CredentialKey& key) = 0;
  // The connection ids that hold a password entry.
  virtual Result<std::vector<std::string>> connection_ids() = 0;

  // A store that can keep secrets only for the run calls `tell` once, with
  // the text for the user, when it first keeps one that way.
  virtual void on_secrets_not_kept(std::function<void(std::string)> tell) { (void)tell; }
};

}  // namespace kavrin
