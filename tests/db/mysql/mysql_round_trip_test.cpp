// A grid edit that writes back what was shown changes nothing and exactly one
// row, for every common type; checked with the mariadb client.

#include <gtest/gtest.h>

#include "db/edit_values.hpp"
#include "mysql_fixture.hpp"
#include "support/db_cli.hpp"
#include "support/round_trip.hpp"

namespace kavrin::mysql::testing {
namespace {

class MySqlRoundTrip : public MySqlServerTest {
 protected:
  std::string cli(const std::string& sql) {
    return kavrin::testing::mariadb_cli(settings_.host, settings_.port, settings_.user,
                                        settings_.password.value_or(""), sql);
  }
  std::string table(std::string_view name) { return quote(db_) + "." + quote(name); }
  // Every byte of the table, and its rows in a form that shows floats and bytes exactly.
  std::string stored(std::string_view name, const std::string& columns = "*") {
    return cli("CHECKSUM TABLE " + table(name) + "; SELECT " + columns + " FROM " + table(name) + " ORDER BY 1");
  }
};

TEST_F(MySqlRoundTrip, EveryCellWrittenBackAsValueAndAsKeyChangesNothing) {
  exec("CREATE TABLE " + table("rt") +
       " (id INT PRIMARY KEY, ti TINYINT, tiu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT, iu INT UNSIGNED, "
       "bi BIGINT, biu BIGINT UNSIGNED, flag TINYINT(1), dc DECIMAL(20,4), f FLOAT, f2 FLOAT, d DOUBLE, dt DATE, "
       "tm TIME(3), dtm DATETIME(3), ts TIMESTAMP(6) NULL, yr YEAR, bits BIT(12), vb VARBINARY(16), bl BLOB, "
       "fb BINARY(4), utf VARBINARY(16), hx VARBINARY(16), txt VARCHAR(100), en ENUM('a','b c'), st SET('x','y')) DEFAULT CHARSET=utf8mb4");
  exec("INSERT INTO " + table("rt") +
       " VALUES (1, -128, 255, -32768, -8388608, -2147483648, 4294967295, -9223372036854775808, "
       "18446744073709551615, 1, -12345678.5000, 16777216, 1.1, 0.1, '2024-02-29', '23:59:59.250', "
       "'2024-05-01 10:20:30.250', '2024-05-01 10:20:30.123456', 2024, b'101010101010', 0x00FF10, 0xDEADBEEF00, "
       "0x00010203, 'abc', '0xab', 'O''Brien \"q\" \\\\ ✓ ünï', 'b c', 'x,y'), "
       "(2, 127, 0, 32767, 8388607, 2147483647, 0, 9223372036854775807, 0, 0, 12.5, -0.5, 3.25, 1e300, "
       "'1999-12-31', '00:00:00', '1999-12-31 23:59:59', '2000-01-01 00:00:00', 1999, b'1', 0x01, 0x02, "
       "0x04050607, 'xyz', '0xcd', 'other', 'a', 'x')");
  const std::string exact = "id, CAST(f AS DOUBLE), CAST(f2 AS DOUBLE), HEX(vb), HEX(bl), HEX(fb), HEX(utf), HEX(hx), "
                            "bits + 0, ts, dtm, tm";
  const std::string before = stored("rt", exact);

  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto read = db->execute_query("SELECT * FROM rt ORDER BY id", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->rows.size(), 2u);
  // The display forms stay as they were; floats now keep every digit of the 32-bit value.
  const Json first = read->rows.row_json(0, read->columns);
  EXPECT_EQ(first["flag"], true);
  EXPECT_EQ(first["f"], 16777216.0);
  EXPECT_EQ(first["f2"], 1.1);
  EXPECT_EQ(first["dtm"], "2024-05-01T10:20:30.250+00:00");
  EXPECT_EQ(first["ts"], "2024-05-01T10:20:30.123456+00:00");
  EXPECT_EQ(first["vb"], "0x00ff10");
  EXPECT_EQ(first["utf"], "abc");
  EXPECT_EQ(first["hx"], "0x30786162");  // the text "0xab" itself, shown as hex so it reads back as bytes

  for (size_t row = 0; row < read->rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    kavrin::testing::expect_cells_round_trip(*db, "rt", *read, row, "id");
  }
  EXPECT_EQ(stored("rt", exact), before);
}

TEST_F(MySqlRoundTrip, AnEditThatWouldChangeTwoRowsIsRolledBackAndOneThatChangesNoneSaysSo) {
  exec("CREATE TABLE " + table("dup") + " (a INT, v INT) ENGINE=InnoDB");
  exec("INSERT INTO " + table("dup") + " VALUES (1, 0), (1, 0), (2, 0)");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto two = db->update_row("dup", {{"a", Json(1)}}, "v", Json(5), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().find("match 2 rows"), std::string::npos) << two.error();
  auto none = db->update_row("dup", {{"a", Json(7)}}, "v", Json(5), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kEditMatchedNoRow);
  EXPECT_EQ(cli("SELECT a, v FROM " + table("dup") + " ORDER BY a"), "1\t0\n1\t0\n2\t0\n");

  auto one = db->update_row("dup", {{"a", Json(2)}}, "v", Json(5), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->affected_rows, 1u);
  EXPECT_EQ(cli("SELECT a, v FROM " + table("dup") + " ORDER BY a"), "1\t0\n1\t0\n2\t5\n");
}

TEST_F(MySqlRoundTrip, AUsersTimeZoneDoesNotShiftLaterReads) {
  exec("CREATE TABLE " + table("tz") + " (id INT PRIMARY KEY, ts TIMESTAMP NULL)");
  exec("INSERT INTO " + table("tz") + " VALUES (1, '2024-05-01 10:00:00')");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto set = db->execute_query("SET time_zone = '+05:00'", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(set.ok()) << set.error();
  // Calls one after another get the connection that just came back, the one the SET ran on.
  for (int i = 0; i < 3; ++i) {
    auto read = db->execute_query("SELECT ts FROM tz", std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->rows.row_json(0, read->columns)["ts"], "2024-05-01T10:00:00+00:00");
  }
}

}  // namespace
}  // namespace kavrin::mysql::testing
