/*
 * Checks that a server's version text is parsed into three numbers and a MariaDB flag, and that
 * those select the strategy for reading the catalog. One table drives both steps: each text is
 * parsed, and the parsed result is passed on to the strategy choice.
 */
#include "db/mysql/version.hpp"

#include <gtest/gtest.h>

namespace kavrin::mysql {
namespace {

// The raw text has no field here, because it must equal the input.
struct VersionCase {
  const char* text;
  const char* normalized;
  bool mariadb;
  CatalogStrategy strategy;
};

TEST(MySqlVersionParse, Table) {
  // Parts that are not numbers are skipped and later ones move up: "8.x.36" gives 8.36.0, whose
  // minor number of 36 then selects V84. 4294967296 is one too large for 32 bits and is skipped
  // likewise, leaving 1.2.0. The MariaDB rows all give Legacy, whatever their numbers.
  const VersionCase cases[] = {
      {"8.0.36", "8.0.36", false, CatalogStrategy::V8},
      {"8.0.36-log", "8.0.36", false, CatalogStrategy::V8},
      {"8.4.2", "8.4.2", false, CatalogStrategy::V84},
      {"8.4", "8.4.0", false, CatalogStrategy::V84},
      {"9.1.0", "9.1.0", false, CatalogStrategy::V84},
      {"5.7.44-log", "5.7.44", false, CatalogStrategy::V8},
      {"5.6.51", "5.6.51", false, CatalogStrategy::Legacy},
      {"7.1.0", "7.1.0", false, CatalogStrategy::Legacy},
      {"4.1.22", "4.1.22", false, CatalogStrategy::Legacy},
      {"10.11.6-MariaDB-log", "10.11.6", true, CatalogStrategy::Legacy},
      {"11.4.2-MariaDB-ubu2404", "11.4.2", true, CatalogStrategy::Legacy},
      {"5.5.5-10.11.6-MariaDB", "5.5.5", true, CatalogStrategy::Legacy},
      {"8.0.1-MARIADB", "8.0.1", true, CatalogStrategy::Legacy},
      {"8.0", "8.0.0", false, CatalogStrategy::V8},
      {"", "0.0.0", false, CatalogStrategy::Legacy},
      {"garbage", "0.0.0", false, CatalogStrategy::Legacy},
      {"8.x.36", "8.36.0", false, CatalogStrategy::V84},
      {"4294967296.1.2", "1.2.0", false, CatalogStrategy::Legacy},
      {"4294967295.0.0", "4294967295.0.0", false, CatalogStrategy::V84},
      {"+8.0.1", "8.0.1", false, CatalogStrategy::V8},
      {"8.+.0.7", "8.0.7", false, CatalogStrategy::V8},
      {"8. 0.1.2", "8.1.2", false, CatalogStrategy::V8},
      {"1.2.3.4", "1.2.3", false, CatalogStrategy::Legacy},
  };
  for (const auto& c : cases) {
    const MySqlVersion v = MySqlVersion::parse(c.text);
    EXPECT_EQ(v.raw, c.text);
    EXPECT_EQ(v.normalized, c.normalized) << c.text;
    EXPECT_EQ(v.is_mariadb, c.mariadb) << c.text;
    EXPECT_EQ(catalog_strategy(v), c.strategy) << c.text;
  }
}

TEST(MySqlVersionParse, NumbersAreKeptSeparately) {
  const MySqlVersion v = MySqlVersion::parse("8.0.36");
  EXPECT_EQ(v.major, 8u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.patch, 36u);
}

}  // namespace
}  // namespace kavrin::mysql
