#pragma once
// The credential store of the desktop session: the freedesktop Secret Service
// (GNOME Keyring, KWallet, KeePassXC) through libsecret. Entries carry the
// schema "com.orlenk.kavrin-desk.secret" with the attribute `kind`
// ("cloud-api-key" or "connection-password") and, for a password,
// `connection_id`.
//
// A session with no Secret Service at all (no session bus, or no service
// on it) is not a failing store: the secrets are kept in memory for the run,
// so a saved connection opens with its password until the app ends, and the
// user is told once that they are not kept beyond it. A store that exists and
// fails (locked, refused, broken) still fails every operation.

#include <atomic>
#include <mutex>

#include "platform/credentials/credential_store.hpp"
#include "platform/credentials/in_memory_credential_store.hpp"

namespace kavrin {

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const CredentialKey& key) override;
  Status set(const CredentialKey& key, std::string_view secret) override;
  Status remove(const CredentialKey& key) override;
  Result<std::vector<std::string>> connection_ids() override;

  void on_secrets_not_kept(std::function<void(std::string)> tell) override;

  // What the user is told, once, when the first secret is kept for the run only.
  static constexpr std::string_view kNotKeptText =
      "Passwords are kept only until Kavrin closes: no Secret Service (such as GNOME Keyring or KWallet) is running "
      "on the session bus. Connections are saved without them; enter the password again after a restart.";

 private:
  // Empty when a Secret Service is there (or can be started on the bus),
  // else what is missing. Asked at every call: the service may start later.
  std::string missing_service();

  // Keeps `secret` for the run; the first time, the user is told.
  Status keep_for_the_run(const CredentialKey& key, std::string_view secret);

  std::atomic<bool> told_user_{false};
  // The secrets of a run without a Secret Service.
  InMemoryCredentialStore memory_;
  std::mutex tell_mutex_;
  std::function<void(std::string)> tell_;
  bool told_not_kept_ = false;
  // libsecret's synchronous calls share one D-Bus connection; one at a time.
  std::mutex mutex_;
};

}  // namespace kavrin
