#include "db/mongo/connection_text.hpp"

#include <fmt/format.h>

// The one percent-encoding of URL parts, shared with the SQL connection URLs.
#include "db/connection_url.hpp"

namespace kavrin::mongo {

std::string build_connection_text(std::string_view host, uint16_t port, std::string_view user,
                                  const std::optional<std::string>& password) {
  if (user.empty()) return fmt::format("mongodb://{}:{}", host, port);
  return fmt::format("mongodb://{}:{}@{}:{}", percent_encode(user), percent_encode(password.value_or("")), host,
                     port);
}

std::string connection_database_name(const std::optional<std::string>& database) {
  if (!database || database->empty()) return "test";
  return *database;
}

}  // namespace kavrin::mongo
