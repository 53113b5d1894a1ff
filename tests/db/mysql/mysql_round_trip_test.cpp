// A grid edit that writes back what was shown changes nothing and exactly one
// row, for every common type; checked with the mariadb client.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/edit_values.hpp"
#include "db/session_state.hpp"
#include "mysql_fixture.hpp"
#include "support/db_cli.hpp"
#include "support/round_trip.hpp"

namespace kavrin::mysql::testing {
namespace {

// Writing goes through the backend under test while checking goes through the separate client
// program. A mistake made the same way in the backend's reading and writing therefore cannot
// cancel itself out.
class MySqlRoundTrip : public MySqlServerTest {
 protected:
  // A missing password is passed as empty text. The expected texts below rely on the client's
  // plain output: a tab between cells and a line break after the last row as well.
  std::string cli(const std::string& sql) {
    return kavrin::testing::mariadb_cli(settings_.host, settings_.port, settings_.user,
                                        settings_.password.value_or(""), sql);
  }
  // The client gets no default database here, so its statements need the full name. Statements
  // sent through the backend use the bare table name, because open_backend(db_) has already chosen
  // the database.
  std::string table(std::string_view name) { return quote(db_) + "." + quote(name); }
  // Every byte of the table, and its rows in a form that shows floats and bytes exactly.
  std::string stored(std::string_view name, const std::string& columns = "*") {
    // The checksum also covers columns left out of the list, and the rows show what differs when
    // it changes. ORDER BY 1 sorts by the first column named, so a caller's list should begin with
    // one that fixes the row order, as "id" does.
    return cli("CHECKSUM TABLE " + table(name) + "; SELECT " + columns + " FROM " + table(name) + " ORDER BY 1");
  }
};

TEST_F(MySqlRoundTrip, EveryCellWrittenBackAsValueAndAsKeyChangesNothingAndNewValuesAreStoredAsTyped) {
  // The binary columns hold bytes that look like text and bytes that do not. The text columns with
  // a _bin collation, the UUID and the INET6 are the reverse risk: readable values that could be
  // mistaken for bytes.
  exec("CREATE TABLE " + table("rt") +
       " (id INT PRIMARY KEY, ti TINYINT, tiu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT, iu INT UNSIGNED, "
       "bi BIGINT, biu BIGINT UNSIGNED, flag TINYINT(1), dc DECIMAL(20,4), f FLOAT, f2 FLOAT, d DOUBLE, dt DATE, "
       "tm TIME(3), dtm DATETIME(3), ts TIMESTAMP(6) NULL, yr YEAR, bits BIT(12), vb VARBINARY(16), bl BLOB, "
       "fb BINARY(4), utf VARBINARY(16), hx VARBINARY(16), txt VARCHAR(100), en ENUM('a','b c'), st SET('x','y'), "
       "dc30 DECIMAL(30,10), u UUID, ip INET6, bc VARCHAR(10) COLLATE utf8mb4_bin, bt TEXT COLLATE utf8mb4_bin, "
       "j JSON, ml TEXT) DEFAULT CHARSET=utf8mb4");
  // Row 1 takes the lowest signed and highest unsigned integers and row 2 the opposite ends, so a
  // value forced through a narrower or signed type would show. 18446744073709551615, for one, does
  // not fit a signed 64-bit integer. The doubled spaces in the JSON text would be lost if it were
  // parsed and printed again.
  exec("INSERT INTO " + table("rt") +
       " VALUES (1, -128, 255, -32768, -8388608, -2147483648, 4294967295, -9223372036854775808, "
       "18446744073709551615, 1, -12345678.5000, 16777216, 1.1, 0.1, '2024-02-29', '23:59:59.250', "
       "'2024-05-01 10:20:30.250', '2024-05-01 10:20:30.123456', 2024, b'101010101010', 0x00FF10, 0xDEADBEEF00, "
       "0x00010203, 'abc', '0xab', 'O''Brien \"q\" \\\\ ✓ ünï', 'b c', 'x,y', "
       "'-12345678901234567890.0123456789', '123e4567-e89b-12d3-a456-426614174000', '::1', '0x41', 'Ab', "
       "'{\"a\": 1,  \"b\": [1, 2]}', 'two\\nlines \\\\ \\'q\\' 🙂'), "
       "(2, 127, 0, 32767, 8388607, 2147483647, 0, 9223372036854775807, 0, 0, 12.5, -0.5, 3.25, 1e300, "
       "'1999-12-31', '00:00:00', '1999-12-31 23:59:59', '2000-01-01 00:00:00', 1999, b'1', 0x01, 0x02, "
       "0x04050607, 'xyz', '0xcd', 'other', 'a', 'x', 0.0000000001, 'ffffffff-ffff-ffff-ffff-ffffffffffff', "
       "'2001:db8::ff00:42:8329', 'plain', '0x30', '[1, \"two\", {\"c\": null}]', '')");
  // A FLOAT printed directly is rounded to about six digits, so it is widened to DOUBLE first. HEX
  // keeps line breaks, backslashes and zero bytes from being altered by the client's output, and
  // bits + 0 turns b'101010101010' into the number 2730.
  const std::string exact = "id, CAST(f AS DOUBLE), CAST(f2 AS DOUBLE), HEX(vb), HEX(bl), HEX(fb), HEX(utf), HEX(hx), "
                            "bits + 0, ts, dtm, tm, dc30, u, ip, HEX(bc), HEX(bt), HEX(j), HEX(ml)";
  const std::string before = stored("rt", exact);

  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto read = db->execute_query("SELECT * FROM rt ORDER BY id", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->rows.size(), 2u);
  // The display forms stay as they were; floats now keep every digit of the 32-bit value.
  const Json first = read->rows.row_json(0, read->columns);
  // TINYINT(1) is shown as a boolean, unlike the plain TINYINT column.
  EXPECT_EQ(first["flag"], true);
  // 16777216 is 2 to the 24th and has eight digits, so text rounded to six digits would lose its
  // end.
  EXPECT_EQ(first["f"], 16777216.0);
  // The 32-bit value nearest 1.1 becomes about 1.10000002 when simply widened to a double.
  // Equality with 1.1 holds if the shortest decimal text of the 32-bit value is used instead.
  EXPECT_EQ(first["f2"], 1.1);
  EXPECT_EQ(first["dtm"], "2024-05-01T10:20:30.250+00:00");
  EXPECT_EQ(first["ts"], "2024-05-01T10:20:30.123456+00:00");
  // These three bytes are not valid UTF-8, so they appear as hex. The next column is binary too,
  // but its bytes read as plain text and are shown that way.
  EXPECT_EQ(first["vb"], "0x00ff10");
  EXPECT_EQ(first["utf"], "abc");
  EXPECT_EQ(first["hx"], "0x30786162");  // the text "0xab" itself, shown as hex so it reads back as bytes
  // Texts to the user, whatever the protocol codes them as.
  EXPECT_EQ(first["u"], "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(first["ip"], "::1");
  // In a text column this is four ordinary characters. Treating it as hex on the way back would
  // store the single letter A.
  EXPECT_EQ(first["bc"], "0x41");
  EXPECT_EQ(first["j"], R"({"a": 1,  "b": [1, 2]})");
  // An absent column gives "?", which matches no expected type, so the comparison fails and shows
  // the cause.
  auto type_of = [&](std::string_view column) {
    for (size_t c = 0; c < read->columns.size(); ++c)
      if (read->columns[c] == column) return read->column_types[c];
    return std::string("?");
  };
  EXPECT_EQ(type_of("u"), "UUID");
  EXPECT_EQ(type_of("ip"), "INET6");
  EXPECT_EQ(type_of("bc"), "VARCHAR");
  EXPECT_EQ(type_of("bt"), "TEXT");
  EXPECT_EQ(type_of("j"), "JSON");
  EXPECT_EQ(type_of("vb"), "VARBINARY");

  // Both rows go through the helper, so the opposite ends of the number ranges are written back
  // too.
  for (size_t row = 0; row < read->rows.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    kavrin::testing::expect_cells_round_trip(*db, "rt", *read, row, "id");
  }
  // The comparison comes after all the write-backs and before the new values below, which change
  // row 1 on purpose.
  EXPECT_EQ(stored("rt", exact), before);

  // A new value per column, as the grid sends it, read back by the client.
  struct NewValue {
    const char* column;
    Json value;
    const char* stored;  // the client's text of the column expression below
    // Null means the column itself is selected. An expression is given where the plain text would
    // be rounded, escaped or raw bytes.
    const char* expression = nullptr;
  };
  // The same kind of text is stored by column type: "0xab" in the binary hx becomes the one byte
  // AB, while "0x42" in the character column bc stays four characters. The date-time text loses
  // its T and its offset, and the JSON object is stored without spaces.
  const NewValue cases[] = {
      {"ti", -5, "-5"},
      {"biu", Json(uint64_t{18446744073709551614u}), "18446744073709551614"},
      {"bi", Json(int64_t{-9223372036854775807}), "-9223372036854775807"},
      {"flag", false, "0"},
      {"dc", "42.0001", "42.0001"},
      {"dc30", "98765432109876543210.0123456789", "98765432109876543210.0123456789"},
      {"f", 2.5, "2.5", "CAST(f AS DOUBLE)"},
      {"d", 1.25e-7, "0.000000125", "CAST(d AS DECIMAL(20,9))"},
      {"dt", "2020-01-02", "2020-01-02"},
      {"tm", "01:02:03.500", "01:02:03.500"},
      {"dtm", "2021-03-04T05:06:07.125+00:00", "2021-03-04 05:06:07.125"},
      {"yr", 2001, "2001"},
      {"bits", 5, "5", "bits + 0"},
      {"vb", "0x00ff", "00FF", "HEX(vb)"},
      {"hx", "0xab", "AB", "HEX(hx)"},
      {"u", "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000001"},
      {"ip", "fe80::1", "fe80::1"},
      {"bc", "0x42", "0x42"},
      {"bt", "0xzz", "0xzz"},
      {"j", Json::parse(R"({"k": [1, 2]})"), "{\"k\":[1,2]}"},
      {"ml", "new\nline ✓ \\ 'q'", "6E65770A6C696E6520E29C93205C20277127", "HEX(ml)"},
      {"en", "b c", "b c"},
      {"st", "y", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // The key column is not among the cases, so id = 1 still finds the row after every earlier
    // edit.
    auto edit = db->update_row("rt", {{"id", Json(1)}}, c.column, c.value, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(edit.ok()) << edit.error();
    // The en case writes 'b c' over the 'b c' that row 1 already holds and still expects 1. The
    // count must therefore be of rows matched, not of rows whose content changed.
    EXPECT_EQ(edit->affected_rows, 1u) << edit->query;
    const std::string expression = c.expression ? c.expression : quote(c.column);
    EXPECT_EQ(cli("SELECT " + expression + " FROM " + table("rt") + " WHERE id = 1"), std::string(c.stored) + "\n");
  }
}

TEST_F(MySqlRoundTrip, AnEditThatWouldChangeTwoRowsIsRolledBackAndOneThatChangesNoneSaysSo) {
  // There is no key, so a = 1 matches two rows. The engine is named because undoing the update
  // needs a transactional one.
  exec("CREATE TABLE " + table("dup") + " (a INT, v INT) ENGINE=InnoDB");
  exec("INSERT INTO " + table("dup") + " VALUES (1, 0), (1, 0), (2, 0)");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  auto two = db->update_row("dup", {{"a", Json(1)}}, "v", Json(5), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(two.ok());
  // The error has to give the number of rows matched, which tells this refusal apart from the one
  // for no match.
  EXPECT_NE(two.error().find("match 2 rows"), std::string::npos) << two.error();
  auto none = db->update_row("dup", {{"a", Json(7)}}, "v", Json(5), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kEditMatchedNoRow);
  // Both rows with a = 1 still hold 0, as seen from another connection, so the refused update left
  // nothing behind.
  EXPECT_EQ(cli("SELECT a, v FROM " + table("dup") + " ORDER BY a"), "1\t0\n1\t0\n2\t0\n");

  // What counts is how many rows match, not whether the column is unique: a = 2 finds one row and
  // the edit stays.
  auto one = db->update_row("dup", {{"a", Json(2)}}, "v", Json(5), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->affected_rows, 1u);
  EXPECT_EQ(cli("SELECT a, v FROM " + table("dup") + " ORDER BY a"), "1\t0\n1\t0\n2\t5\n");
}

// The server converts a TIMESTAMP to the session's time zone on reading. With +05:00 still in
// force, the stored 10:00 would come back as 15:00.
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

TEST_F(MySqlRoundTrip, SessionChangesStayOnTheirStatementWhileSeveralConnectionsAreInUse) {
  // The client's answer keeps its final line break, which is why the comparison at the end adds
  // one to the backend's value.
  const std::string global_mode = cli("SELECT @@GLOBAL.sql_mode");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  // Statements that change nothing leave their connection to the next one.
  auto connection_id = [&] {
    auto r = db->execute_query("SELECT CONNECTION_ID() AS c", std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->rows.row_json(0, r->columns)["c"].dump() : std::string();
  };
  // Two equal ids show that the pool hands the same connection out again. Without that reuse, a
  // leftover session change could go unnoticed by the checks that follow.
  const std::string reused = connection_id();
  EXPECT_EQ(connection_id(), reused);
  // These are the four settings that the parallel statements below read back, one for each change.
  const char* changes[] = {"SET time_zone = '+05:00'", "SET @v = 5", "SET SESSION sql_mode = ''",
                           "SET NAMES latin1"};
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    auto r = db->execute_query(change, std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->messages.has_value());
    EXPECT_EQ(r->messages->front(), kSessionChangeNotKept);
  }
  // The counterpart to the loop above: a statement that leaves the session alone carries no
  // message at all.
  auto plain = db->execute_query("SELECT 1", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(plain->messages.has_value());

  // Several statements at once, each holding its connection for a while, so
  // the pool lends every connection it has, the ones the changes ran on included.
  constexpr int kAtOnce = 6;
  // Both vectors have their full size before any thread starts, and each thread writes to its own
  // index. No element moves or is shared, so no lock is needed.
  std::vector<Json> rows(kAtOnce);
  std::vector<std::string> errors(kAtOnce);
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    // The index is captured by value, because the loop changes t while earlier threads may still
    // be running.
    threads.emplace_back([&, t] {
      auto r = db->execute_query(
          "SELECT @v AS v, @@SESSION.sql_mode AS m, @@SESSION.time_zone AS z, @@character_set_client AS cs, "
          "SLEEP(0.3) AS s",
          std::nullopt, std::nullopt, std::nullopt, {});
      if (r.ok()) {
        rows[t] = r->rows.row_json(0, r->columns);
      } else {
        errors[t] = r.error();
      }
    });
  }
  // The results are read after this point, and the threads use local variables by reference, so
  // all of them must have ended first.
  for (auto& t : threads) t.join();
  for (int t = 0; t < kAtOnce; ++t) {
    SCOPED_TRACE("statement " + std::to_string(t));
    EXPECT_EQ(errors[t], "");
    // A user variable that was never set reads as NULL. A 5 here would come from the earlier SET
    // @v on a connection that was not reset.
    EXPECT_EQ(rows[t]["v"], nullptr);
    EXPECT_EQ(rows[t]["m"].get<std::string>() + "\n", global_mode);
    EXPECT_EQ(rows[t]["z"], "+00:00");
    EXPECT_EQ(rows[t]["cs"], "utf8mb4");
  }
}

}  // namespace
}  // namespace kavrin::mysql::testing
