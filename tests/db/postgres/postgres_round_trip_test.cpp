// A grid edit that writes back what was shown changes nothing and exactly one
// row, for every common type; checked with psql.

#include <gtest/gtest.h>

#include "db/edit_values.hpp"
#include "db/postgres/postgres_fixture.hpp"
#include "support/db_cli.hpp"
#include "support/round_trip.hpp"

namespace kavrin::db::postgres {
namespace {

class PostgresRoundTrip : public PostgresFixture {
 protected:
  std::string psql(const std::string& sql) {
    const auto& s = scratch_->server();
    return kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, scratch_->name(), sql);
  }
};

TEST_F(PostgresRoundTrip, EveryCellWrittenBackAsValueAndAsKeyChangesNothing) {
  exec("CREATE TABLE rt (id int PRIMARY KEY, s smallint, i int, b bigint, n numeric(20,4), r real, r2 real, "
       "d double precision, ok bool, dt date, tm time(3), ts timestamp(3), tz timestamptz(6), by bytea, "
       "byu bytea, tx text, vc varchar(40), ch char(4), u uuid)");
  exec("INSERT INTO rt VALUES (1, -32768, -2147483648, -9223372036854775808, -12345678.5000, 16777216, 1.1, 0.1, "
       "true, '2024-02-29', '23:59:59.250', '2024-05-01 10:20:30.250', '2024-05-01 10:20:30.123456+00', "
       "'\\x00ff10', 'abc', 'O''Brien \"q\" \\ ✓ ünï', 'x', 'ab', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'), "
       "(2, 32767, 2147483647, 9223372036854775807, 12.5, -0.5, 3.25, 1e300, false, '1999-12-31', '00:00:00', "
       "'1999-12-31 23:59:59', '2000-01-01 00:00:00+00', '\\x', '0xab', 'other', 'y', 'cd', "
       "'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12')");
  const std::string dump =
      "SELECT id, s, i, b, n, r::float8, r2::float8, d, ok, dt, tm, ts, tz AT TIME ZONE 'UTC', encode(by, 'hex'), "
      "encode(byu, 'hex'), tx, vc, ch, u FROM rt ORDER BY id";
  const std::string before = psql(dump);

  auto read = db_->execute_query("SELECT * FROM rt ORDER BY id", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->rows.size(), 2u);
  const Json first = read->rows.row_json(0, read->columns);
  EXPECT_EQ(first["by"], "0x00ff10");
  EXPECT_EQ(first["r"], 16777216.0);
  EXPECT_EQ(first["tz"], "2024-05-01T10:20:30.123456+00:00");
  for (size_t row = 0; row < read->rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    kavrin::testing::expect_cells_round_trip(*db_, "rt", *read, row, "id");
  }
  EXPECT_EQ(psql(dump), before);

  // JSON booleans go into integer columns as 1 and 0.
  auto flag = db_->update_row("rt", {{"id", 2}}, "s", true, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(flag.ok()) << flag.error();
  EXPECT_EQ(psql("SELECT s FROM rt WHERE id = 2"), "1\n");
}

TEST_F(PostgresRoundTrip, AnEditThatWouldChangeTwoRowsIsRolledBackAndOneThatChangesNoneSaysSo) {
  exec("CREATE TABLE dup (a int, v int); INSERT INTO dup VALUES (1, 0), (1, 0), (2, 0)");
  auto two = db_->update_row("dup", {{"a", 1}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().find("match 2 rows"), std::string::npos) << two.error();
  auto none = db_->update_row("dup", {{"a", 7}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kEditMatchedNoRow);
  EXPECT_EQ(psql("SELECT a, v FROM dup ORDER BY a, v"), "1\t0\n1\t0\n2\t0\n");
  auto one = db_->update_row("dup", {{"a", 2}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(psql("SELECT a, v FROM dup ORDER BY a, v"), "1\t0\n1\t0\n2\t5\n");
}

}  // namespace
}  // namespace kavrin::db::postgres
