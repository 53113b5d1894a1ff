#pragma once
// The credential store of the desktop session: the freedesktop Secret Service
// (GNOME Keyring, KWallet, KeePassXC) through libsecret. Entries carry the
// schema "com.orlenk.kavrin-desk.secret" with the attribute `kind`
// ("cloud-api-key" or "connection-password") and, for a password,
// `connection_id`.
//
// A session with no Secret Service at all (no session bus, or no service
// on it) is not a failing store: there is nothing saved to lose, so
// connections list and open with their secrets absent, removing succeeds,
// and only saving a secret fails, with a text saying what is missing. The
// user is told once, in the log, why passwords are not kept. A store that
// exists and fails (locked, refused, broken) still fails every operation.

#include <atomic>
#include <mutex>

#include "platform/credentials/credential_store.hpp"

namespace kavrin {

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const CredentialKey& key) override;
  Status set(const CredentialKey& key, std::string_view secret) override;
  Status remove(const CredentialKey& key) override;
  Result<std::vector<std::string>> connection_ids() override;

  // What saving a secret answers when no Secret Service exists. The save
  // that wanted it writes nothing, and the text says so and how to go on.
  static constexpr std::string_view kNoServiceText =
      "Passwords cannot be saved: no Secret Service (such as GNOME Keyring or KWallet) is running on the session "
      "bus, so nothing was saved. Leave the password empty to save without it, and enter it when you connect.";

 private:
  // Empty when a Secret Service is there (or can be started on the bus),
  // else what is missing. Asked at every call: the service may start later.
  std::string missing_service();

  std::atomic<bool> told_user_{false};
  // libsecret's synchronous calls share one D-Bus connection; one at a time.
  std::mutex mutex_;
};

}  // namespace kavrin
