// A grid edit that writes back what was shown changes nothing and exactly one
// row, for every common type; checked with psql.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/edit_values.hpp"
#include "db/session_state.hpp"
#include "db/postgres/postgres_fixture.hpp"
#include "support/db_cli.hpp"
#include "support/round_trip.hpp"

namespace kavrin::db::postgres {
namespace {

// Adds a second way into the scratch database, the psql client, so that stored values are checked
// without passing through the conversions under test.
class PostgresRoundTrip : public PostgresFixture {
 protected:
  // Connects to the same server and database as db_, but in a session of its own, so it sees only
  // committed changes and none of the settings made on pooled connections. The expectations below
  // rely on its output having tabs between fields and a newline after each row.
  std::string psql(const std::string& sql) {
    const auto& s = scratch_->server();
    return kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, scratch_->name(), sql);
  }
};

TEST_F(PostgresRoundTrip, EveryCellWrittenBackAsValueAndAsKeyChangesNothingAndNewValuesAreStoredAsTyped) {
  exec("CREATE TYPE mood AS ENUM ('happy', 'sad')");
  exec("CREATE TABLE rt (id int PRIMARY KEY, s smallint, i int, b bigint, n numeric(20,4), r real, r2 real, "
       "d double precision, ok bool, dt date, tm time(3), ts timestamp(3), tz timestamptz(6), by bytea, "
       "byu bytea, tx text, vc varchar(40), ch char(4), u uuid, tt timetz, js json, jb jsonb, ip inet, "
       "iv interval, n30 numeric(30,10), arr int[], tarr text[], mo mood, vb varbit(8), ml text)");
  // The values sit at the edges where a round trip loses something: the smallest and largest
  // integers of each width, 2^24 as a real, a numeric with more digits than a double holds, and a
  // json text with two blanks that must survive. The bytea '0xab' is four ASCII characters, not
  // one byte, so it must be shown as 0x30786162 and written back as those four bytes.
  exec("INSERT INTO rt VALUES (1, -32768, -2147483648, -9223372036854775808, -12345678.5000, 16777216, 1.1, 0.1, "
       "true, '2024-02-29', '23:59:59.250', '2024-05-01 10:20:30.250', '2024-05-01 10:20:30.123456+00', "
       "'\\x00ff10', 'abc', 'O''Brien \"q\" \\ ✓ ünï', 'x', 'ab', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', "
       "'12:00:00+05:30', '{\"a\": 1,  \"b\": [1, 2]}', '{\"a\": 1,  \"b\": [1, 2]}', '10.0.0.1/8', "
       "'1 day 02:00:00', '-12345678901234567890.0123456789', '{1,2,NULL}', '{\"a b\",\"c\\\"d\"}', 'sad', "
       "B'101', E'two\\nlines \\\\ ''q'' 🙂'), "
       "(2, 32767, 2147483647, 9223372036854775807, 12.5, -0.5, 3.25, 1e300, false, '1999-12-31', '00:00:00', "
       "'1999-12-31 23:59:59', '2000-01-01 00:00:00+00', '\\x', '0xab', 'other', 'y', 'cd', "
       "'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12', '23:59:59.5-03', '[1, \"two\", {\"c\": null}]', '{\"x\": \"s\"}', '::1', "
       "'-00:00:01.5', 0.0000000001, '{}', '{}', 'happy', B'', '')");
  // Each cast removes something that could hide or fake a difference: reals are widened to float8,
  // tz is read in UTC whatever the session's zone, and byte columns and the multi-line text are
  // shown in hex. The ORDER BY is needed because an update may move a row within the table.
  const std::string dump =
      "SELECT id, s, i, b, n, r::float8, r2::float8, d, ok, dt, tm, ts, tz AT TIME ZONE 'UTC', encode(by, 'hex'), "
      "encode(byu, 'hex'), tx, vc, ch, u, tt, js::text, jb, ip, iv, n30, arr, tarr, mo, vb, "
      "encode(convert_to(ml, 'UTF8'), 'hex') FROM rt ORDER BY id";
  const std::string before = psql(dump);

  auto read = db_->execute_query("SELECT * FROM rt ORDER BY id", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->rows.size(), 2u);
  const Json first = read->rows.row_json(0, read->columns);
  EXPECT_EQ(first["by"], "0x00ff10");
  EXPECT_EQ(first["r"], 16777216.0);
  EXPECT_EQ(first["tz"], "2024-05-01T10:20:30.123456+00:00");
  EXPECT_EQ(first["tt"], "12:00:00+05:30");
  EXPECT_EQ(first["js"], R"({"a": 1,  "b": [1, 2]})");
  // The fraction .5 is padded to three digits and the offset -03 gets its minutes, whereas
  // 12:00:00+05:30 above has no fraction to show.
  EXPECT_EQ(read->rows.row_json(1, read->columns)["tt"], "23:59:59.500-03:00");
  for (size_t row = 0; row < read->rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    kavrin::testing::expect_cells_round_trip(*db_, "rt", *read, row, "id");
  }
  // Comparing the stored values catches an edit that reports one changed row but has altered the
  // value on the way.
  EXPECT_EQ(psql(dump), before);

  // A new value per column, as the grid sends it, read back by psql.
  struct NewValue {
    const char* column;
    Json value;
    const char* stored;  // psql's text of the column expression below
    // Null means that the quoted column itself is selected; an expression is given where the plain
    // output would depend on the session or be hard to compare.
    const char* expression = nullptr;
  };
  // The cases run in order on row 1, so the second js value replaces the first. A JSON object is
  // sent in compact form: the json column keeps {"k":[1,2]} as sent, while jsonb prints {"k": 1}
  // with its own blank. The bigint -9223372036854775807 would be rounded if it passed through a
  // double.
  const NewValue cases[] = {
      {"s", true, "1"},  // JSON booleans go into integer columns as 1 and 0
      {"b", Json(int64_t{-9223372036854775807}), "-9223372036854775807"},
      {"n30", "98765432109876543210.0123456789", "98765432109876543210.0123456789"},
      {"r", 2.5, "2.5"},
      {"ok", false, "f"},
      {"dt", "2020-01-02", "2020-01-02"},
      {"tm", "01:02:03.500", "01:02:03.5"},
      {"ts", "2021-03-04 05:06:07.125", "2021-03-04 05:06:07.125"},
      {"tz", "2021-03-04T05:06:07.125+00:00", "2021-03-04 05:06:07.125", "tz AT TIME ZONE 'UTC'"},
      {"tt", "08:00:00-03:00", "08:00:00-03"},
      {"by", "0x00ff", "00ff", "encode(by, 'hex')"},
      {"u", "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000001"},
      {"js", Json::parse(R"({"k": [1, 2]})"), "{\"k\":[1,2]}", "js::text"},
      {"js", "{\"typed\":  true}", "{\"typed\":  true}", "js::text"},  // text typed as it is
      {"jb", Json::parse(R"({"k": 1})"), "{\"k\": 1}"},
      {"ip", "192.168.0.1/24", "192.168.0.1/24"},
      {"iv", "3 days", "3 days"},
      {"arr", "{3,4}", "{3,4}"},
      {"mo", "happy", "happy"},
      {"vb", "11", "11"},
      {"ml", "new\nline ✓ \\ 'q'", "6e65770a6c696e6520e29c93205c20277127", "encode(convert_to(ml, 'UTF8'), 'hex')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto edit = db_->update_row("rt", {{"id", 1}}, c.column, c.value, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(edit.ok()) << edit.error();
    EXPECT_EQ(edit->affected_rows, 1u) << edit->query;
    const std::string expression = c.expression ? c.expression : std::string("\"") + c.column + "\"";
    EXPECT_EQ(psql("SELECT " + expression + " FROM rt WHERE id = 1"), std::string(c.stored) + "\n");
  }
}

TEST_F(PostgresRoundTrip, ASessionSettingStaysOnItsStatementWhileSeveralConnectionsAreInUse) {
  // Read in psql's own session, this is the zone before any change made through db_. It keeps the
  // trailing newline of the output, which is why the comparison at the end adds one.
  const std::string server_zone = psql("SHOW TimeZone");
  // Statements that change nothing leave their connection to the next one.
  auto backend_pid = [&] {
    auto r = db_->execute_query("SELECT pg_backend_pid() AS p", std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->rows.row_json(0, r->columns)["p"].dump() : std::string();
  };
  // Equal process ids show that consecutive reads share one backend. This matters for what
  // follows: on a reused connection a setting left behind would be visible to a later statement.
  const std::string reused = backend_pid();
  EXPECT_EQ(backend_pid(), reused);
  auto set = db_->execute_query("SET TIME ZONE 'Asia/Kolkata'", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_TRUE(set->messages.has_value());
  // The statement succeeds, but the caller is told through the first message that the change does
  // not last.
  EXPECT_EQ(set->messages->front(), kSessionChangeNotKept);
  auto role = db_->execute_query("SET application_name = 'changed'", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(role.ok()) << role.error();
  // A read that changes a setting on its way is undone as well.
  auto config = db_->execute_query("SELECT set_config('TimeZone', 'America/Lima', false)", std::nullopt,
                                   std::nullopt, std::nullopt, {});
  ASSERT_TRUE(config.ok()) << config.error();

  // Several statements at once, each holding its connection for a while, so
  // the pool lends every connection it has, the ones those statements ran on included.
  constexpr int kAtOnce = 6;
  // The vectors get their full size before any thread starts, and each thread writes only to its
  // own index, so they need no lock. The index t is captured by value because the loop goes on
  // changing it.
  std::vector<std::string> zones(kAtOnce), names(kAtOnce), errors(kAtOnce);
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&, t] {
      auto r = db_->execute_query(
          "SELECT current_setting('TimeZone') AS z, current_setting('application_name') AS a, pg_sleep(0.3)::text",
          std::nullopt, std::nullopt, std::nullopt, {});
      if (!r.ok()) {
        // The error is stored and compared with the empty string after the join, where the trace
        // names the statement; the missing row must not be read.
        errors[t] = r.error();
        return;
      }
      const Json row = r->rows.row_json(0, r->columns);
      zones[t] = row["z"].get<std::string>();
      names[t] = row["a"].get<std::string>();
      // An ordinary read carries no message, not even on a connection where a setting was changed
      // before.
      EXPECT_FALSE(r->messages.has_value());
    });
  }
  // All threads must be joined before the vectors are read, and destroying a thread that is still
  // joinable would end the program.
  for (auto& t : threads) t.join();
  for (int t = 0; t < kAtOnce; ++t) {
    SCOPED_TRACE("statement " + std::to_string(t));
    EXPECT_EQ(errors[t], "");
    EXPECT_EQ(zones[t] + "\n", server_zone);
    EXPECT_NE(names[t], "changed");
  }
}

TEST_F(PostgresRoundTrip, AnEditThatWouldChangeTwoRowsIsRolledBackAndOneThatChangesNoneSaysSo) {
  // The table has no key, and its first two rows are identical, so {a: 1} cannot name just one of
  // them. Only {a: 2} matches a single row.
  exec("CREATE TABLE dup (a int, v int); INSERT INTO dup VALUES (1, 0), (1, 0), (2, 0)");
  auto two = db_->update_row("dup", {{"a", 1}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().find("match 2 rows"), std::string::npos) << two.error();
  auto none = db_->update_row("dup", {{"a", 7}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kEditMatchedNoRow);
  // Taken after both refused edits: the one that matched two rows must have left neither of them
  // at 5.
  EXPECT_EQ(psql("SELECT a, v FROM dup ORDER BY a, v"), "1\t0\n1\t0\n2\t0\n");
  auto one = db_->update_row("dup", {{"a", 2}}, "v", 5, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(psql("SELECT a, v FROM dup ORDER BY a, v"), "1\t0\n1\t0\n2\t5\n");
}

}  // namespace
}  // namespace kavrin::db::postgres
