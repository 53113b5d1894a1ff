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

TEST_F(SqliteRoundTrip, EveryCellWrittenBackAsValueAndAsKeyKeepsItsStorageClassAndNewValuesAreStoredAsTyped) {
  sql("CREATE TABLE rt (id INTEGER PRIMARY KEY, i INTEGER, big INT8, ok BOOLEAN, r REAL, dec NUMERIC, dt DATE, "
      "tm TIME, ts DATETIME, bl BLOB, blu BLOB, raw, tx TEXT, d30 DECIMAL(30,10), stamp TIMESTAMP, flag BOOLEAN)");
  // Row 1 holds what the declared types suggest; rows 2 and 3 hold values of
  // other storage classes, which SQLite keeps as they are.
  sql("INSERT INTO rt VALUES (1, -9223372036854775808, 9223372036854775807, 1, 0.1, 12.5, '2024-02-29', "
      "'23:59:59.250', '2024-05-01 10:20:30.250', x'00ff10', CAST('abc' AS BLOB), x'0102', "
      "'O''Brien \"q\" \\ ✓ ünï' || char(10) || '🙂', '12345678901234567890.0123456789', '2024-05-01T10:20:30Z', NULL), "
      "(2, 0, -1, 0, 1e300, 3, '1999-12-31', '00:00:00', '1999-12-31T23:59:59Z', x'', x'41', 7, 'other', 1.5, "
      "1714558830, 0), "
      "(3, '0x41', 2, NULL, '0x41', '0x41', x'01', 1.0, x'7f', '0x41', 'text', 1.0, x'30783431', x'00', x'3031', 2)");
  const std::string dump =
      "SELECT id, typeof(i), hex(i), typeof(big), big, typeof(ok), ok, typeof(r), hex(r), typeof(dec), hex(dec), "
      "typeof(dt), hex(dt), typeof(tm), tm, typeof(ts), hex(ts), typeof(bl), hex(bl), typeof(blu), hex(blu), "
      "typeof(raw), hex(raw), typeof(tx), hex(tx), typeof(d30), hex(d30), typeof(stamp), hex(stamp), typeof(flag), flag "
      "FROM rt ORDER BY id";
  const std::string before = cli(dump);

  auto read = run("SELECT * FROM rt ORDER BY id");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->rows.size(), 3u);
  const Json first = read->rows.row_json(0, read->columns);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["bl"], "0x00ff10");
  EXPECT_EQ(first["blu"], "0x616263");
  const Json third = read->rows.row_json(2, read->columns);
  EXPECT_EQ(third["i"], "0x41");    // text in an INTEGER column
  EXPECT_EQ(third["tx"], "0x30783431");  // a blob in a TEXT column, shown as its bytes
  EXPECT_EQ(third["flag"], 2);      // 2 in a BOOLEAN column is no flag
  for (size_t row = 0; row < read->rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    kavrin::testing::expect_cells_round_trip(db(), "rt", *read, row, "id");
  }
  EXPECT_EQ(cli(dump), before);

  // A new value per column, as the grid sends it, read back by sqlite3.
  struct NewValue {
    const char* column;
    Json value;
    const char* stored;  // typeof and the value, as sqlite3 prints them
  };
  const NewValue cases[] = {
      {"i", 42, "integer|42"},
      {"i", "0x42", "blob|B"},  // a hex text into a column that holds bytes is those bytes
      {"big", Json(int64_t{-9223372036854775807}), "integer|-9223372036854775807"},
      {"flag", false, "integer|0"},
      {"flag", true, "integer|1"},
      {"r", 2.5, "real|2.5"},
      {"dec", "0x42", "blob|B"},
      {"dt", "2020-01-02", "text|2020-01-02"},
      {"ts", "0x41", "text|0x41"},  // dates are texts, hex or not
      {"bl", "0x4243", "blob|BC"},
      {"raw", 1.5, "real|1.5"},
      {"tx", "0x41", "text|0x41"},
      {"tx", "two\nlines ✓", "text|two\nlines ✓"},
      {"stamp", "2024-01-02 03:04:05", "text|2024-01-02 03:04:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value.dump());
    auto edit = db().update_row("rt", {{"id", 3}}, c.column, c.value, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(edit.ok()) << edit.error();
    EXPECT_EQ(edit->affected_rows, 1u) << edit->query;
    const std::string column = std::string("\"") + c.column + "\"";
    EXPECT_EQ(cli("SELECT typeof(" + column + ") || '|' || CAST(" + column + " AS TEXT) FROM rt WHERE id = 3"),
              std::string(c.stored) + "\n");
  }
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
