#include "db/connection_url.hpp"

#include <fmt/format.h>

namespace kavrin {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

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
