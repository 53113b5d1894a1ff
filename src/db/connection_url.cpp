#include "db/connection_url.hpp"

#include <fmt/format.h>

namespace kavrin {

std::string build_url(const ConnectionConfig& c) {
  switch (c.db_type) {
    case DbType::MySQL:
    case DbType::PostgreSQL:
      return fmt::format("{}://{}:{}@{}:{}/{}", c.db_type == DbType::MySQL ? "mysql" : "postgres",
                         percent_encode(c.user), percent_encode(c.password.value_or("")), c.host, c.port,
                         c.database.value_or(""));
    case DbType::SQLite:
      return "sqlite:" + c.host;
    default:
      return {};
  }
}

}  // namespace kavrin
