#pragma once
// The credential store of the desktop session: the freedesktop Secret Service
// (GNOME Keyring, KWallet, KeePassXC) through libsecret. Entries carry the
// schema "com.orlenk.kavrin-desk.secret" with the attribute `kind`
// ("cloud-api-key" or "connection-password") and, for a password,
// `connection_id`.

#include <mutex>

#include "platform/credentials/credential_store.hpp"

namespace kavrin {

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const CredentialKey& key) override;
  Status set(const CredentialKey& key, std::string_view secret) override;
  Status remove(const CredentialKey& key) override;
  Result<std::vector<std::string>> connection_ids() override;

 private:
  // libsecret's synchronous calls share one D-Bus connection; one at a time.
  std::mutex mutex_;
};

}  // namespace kavrin
