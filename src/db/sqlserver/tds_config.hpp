#pragma once
// FreeTDS takes the certificate checks (CA file, host name check) only from
// its configuration file, per server section. The backend owns a private
// configuration file and writes one section per connection attempt, so each
// connection gets its own TLS settings.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "db/sqlserver/tds_client.hpp"

namespace kavrin::sqlserver {

// A server section that exists while the object lives.
class TdsServerSection {
 public:
  // Adds "[kavrin-N]" with the host, port and TLS settings.
  static Result<TdsServerSection> add(const std::string& host, uint16_t port, const TlsOptions& tls);
  ~TdsServerSection();
  TdsServerSection(TdsServerSection&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
  TdsServerSection& operator=(TdsServerSection&&) = delete;

  const std::string& name() const { return name_; }

 private:
  explicit TdsServerSection(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Creates the private file and points FreeTDS at it; once a process, before
// db-lib is initialised. Later calls answer the first call's outcome.
Status prepare_tds_config();

}  // namespace kavrin::sqlserver
