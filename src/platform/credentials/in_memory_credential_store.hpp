#pragma once
// A credential store held in memory, for tests and the headless transport.
// It can be told to fail reads or writes the way an unavailable system store
// does.

#include <map>
#include <mutex>

#include "platform/credentials/credential_store.hpp"

namespace kavrin {

class InMemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const CredentialKey& key) override;
  Status set(const CredentialKey& key, std::string_view secret) override;
  Status remove(const CredentialKey& key) override;
  Result<std::vector<std::string>> connection_ids() override;

  void fail_reads(bool on);
  void fail_writes(bool on);
  size_t size() const;

  static constexpr std::string_view kUnavailable = "The credential store is not available";

 private:
  static std::pair<int, std::string> slot(const CredentialKey& key);
  mutable std::mutex mutex_;
  std::map<std::pair<int, std::string>, std::string> entries_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
};

}  // namespace kavrin
