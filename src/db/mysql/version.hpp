#pragma once
// The server's version text, parsed once when a connection opens.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrin::mysql {

struct MySqlVersion {
  std::string raw;         // as the server sent it
  std::string normalized;  // "major.minor.patch"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  bool is_mariadb = false;

  // Never fails: unreadable pieces are dropped, missing numbers are 0.
  static MySqlVersion parse(std::string_view text);
};

enum class CatalogStrategy { V8, V84, Legacy };

// Which catalog queries suit the server.
CatalogStrategy catalog_strategy(const MySqlVersion& version);

}  // namespace kavrin::mysql
