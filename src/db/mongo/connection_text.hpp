#pragma once
// The MongoDB connection text made from a connection's settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrin::mongo {

// "mongodb://host:port" without a user; with one,
// "mongodb://user:password@host:port", user and password percent-encoded (an
// absent password as empty). The host is taken as written.
std::string build_connection_text(std::string_view host, uint16_t port, std::string_view user,
                                  const std::optional<std::string>& password);

// The database a connection works in: the configured one, or "test" when none
// is set or it is empty.
std::string connection_database_name(const std::optional<std::string>& database);

}  // namespace kavrin::mongo
