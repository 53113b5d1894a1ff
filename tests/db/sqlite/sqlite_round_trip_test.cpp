// A grid edit that writes back what was shown changes nothing and exactly one
// row, for every common type; checked with the sqlite3 client.

#include <gtest/gtest.h>

#include "db/edit_values.hpp"
#include "db/sqlite/sqlite_fixture.hpp"
#include "support/db_cli.hpp"
#include "support/round_trip.hpp"

namespace kavrin::db::sqlite {
namespace {

class SqliteRoundTrip : public testing::SqliteFileTest {
 protected:
  std::string cli(const std::string& sql) { return kavrin::testing::sqlite3_cli(path_, sql); }
};

TEST_F(SqliteRoundTrip, EveryCellWrittenBackAsValueAndAsKeyChangesNothing) {
  sql("CREATE TABLE rt (id INTEGER PRIMARY KEY, i INTEGER, big INT8, ok BOOLEAN, r REAL, dec NUMERIC, dt DATE, "
      "tm TIME, ts DATETIME, bl BLOB, blu BLOB, raw, tx TEXT)");
  sql("INSERT INTO rt VALUES (1, -9223372036854775808, 9223372036854775807, 1, 0.1, 12.5, '2024-02-29', "
      "'23:59:59.250', '2024-05-01 10:20:30.250', x'00ff10', CAST('abc' AS BLOB), x'0102', "
      "'O''Brien \"q\" \\ ✓ ünï'), "
      "(2, 0, -1, 0, 1e300, 3, '1999-12-31', '00:00:00', '1999-12-31T23:59:59Z', x'', x'41', 7, 'other')");
  const std::string dump = "SELECT id, typeof(i), i, big, typeof(ok), ok, r, dec, dt, tm, ts, typeof(bl), hex(bl), "
                           "typeof(blu), hex(blu), typeof(raw), hex(raw), tx FROM rt ORDER BY id";
  const std::string before = cli(dump);

  auto read = run("SELECT * FROM rt ORDER BY id");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->rows.size(), 2u);
  const Json first = read->rows.row_json(0, read->columns);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["bl"], "0x00ff10");
  EXPECT_EQ(first["blu"], "0x616263");
  for (size_t row = 0; row < read->rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    kavrin::testing::expect_cells_round_trip(db(), "rt", *read, row, "id");
  }
  EXPECT_EQ(cli(dump), before);
}

TEST_F(SqliteRoundTrip, AnEditThatWouldChangeTwoRowsIsRolledBackAndOneThatChangesNoneSaysSo) {
  sql("CREATE TABLE dup (a INTEGER, v INTEGER); INSERT INTO dup VALUES (1, 0), (1, 0), (2, 0)");
  auto two = db().update_row("dup", {{"a", 1}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().find("match 2 rows"), std::string::npos) << two.error();
  auto none = db().update_row("dup", {{"a", 7}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kEditMatchedNoRow);
  EXPECT_EQ(cli("SELECT a, v FROM dup ORDER BY a, v"), "1\t0\n1\t0\n2\t0\n");
  auto one = db().update_row("dup", {{"a", 2}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(cli("SELECT a, v FROM dup ORDER BY a, v"), "1\t0\n1\t0\n2\t5\n");
}

}  // namespace
}  // namespace kavrin::db::sqlite
