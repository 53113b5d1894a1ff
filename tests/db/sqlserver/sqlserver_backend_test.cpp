// The SQL Server backend through FreeTDS against the project's TDS test server.
#include <gtest/gtest.h>

#include "db/sqlserver/sqlserver_database.hpp"
#include "fakes/tds_test_server.hpp"
#include "support/collected_pieces.hpp"
#include "support/tds_script.hpp"

using namespace kavrin;
using namespace kavrin::sqlserver;
using namespace kavrin::testing;

TEST(SqlServerBackend, LogsInOverTls) {
  TdsTestServer server(tds_script());
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server, "shop");
  ASSERT_TRUE(db);
  auto log = server.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["kind"], "login");
  EXPECT_EQ(log[0]["database"], "shop");
  EXPECT_EQ(log[0]["password_ok"], true);
  EXPECT_EQ(log[0]["tds_version"], "74000004");
  db->close();
}

namespace {

// The rules below match on this text and SelectOfEveryTypeFamily compares it with the statement
// sent, so it must equal the backend's own lookup character for character. @p1 is the table and
// @p2 the schema.
constexpr const char* kPkLookup =
    "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE "
    "OBJECTPROPERTY(OBJECT_ID(CONSTRAINT_SCHEMA + '.' + CONSTRAINT_NAME), 'IsPrimaryKey') = 1 "
    "AND TABLE_NAME = @p1 AND TABLE_SCHEMA = @p2";
constexpr const char* kColumnLookup =
    "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = @p1 AND TABLE_SCHEMA = @p2 "
    "ORDER BY ORDINAL_POSITION";

// Keys come from the result's column names, so two columns of the same name share one key in the
// object.
Json row_json(const QueryResult& r, size_t i) { return r.rows.row_json(i, r.columns); }

}  // namespace

TEST(SqlServerBackend, CertificateAndLoginChecks) {
  struct Case {
    const char* what;
    Json script_changes;
    TlsOptions tls;
    std::string password;
    const char* error;  // nullptr: the login succeeds
  };
  const Case cases[] = {
      {"CA file holds the server's certificate", Json::object(), tds_trusted_ca(), kTdsPassword, nullptr},
      {"accepted as presented when the user allows it", Json::object(), TlsOptions{true, ""}, kTdsPassword, nullptr},
      {"self-signed certificate against the system store", Json::object(), TlsOptions{}, kTdsPassword, ""},
      {"wrong password", Json::object(), tds_trusted_ca(), "wrong", "Login failed for user 'sa'."},
      {"server without encryption", Json{{"encryption", false}}, TlsOptions{true, ""}, kTdsPassword, ""},
  };
  for (const auto& c : cases) {
    Json script = tds_script();
    for (auto& [k, v] : c.script_changes.items()) script[k] = v;
    // The script is handed over when the server is made, so each case gets a server and a
    // configuration of its own.
    TdsTestServer server(script);
    ASSERT_EQ(server.start_error(), "");
    auto cfg = tds_config(server);
    cfg.password = c.password;
    auto db = SqlServerDatabase::create(cfg, c.tls);
    if (!c.error) {
      EXPECT_TRUE(db.ok()) << c.what << ": " << db.error();
      continue;
    }
    ASSERT_FALSE(db.ok()) << c.what;
    EXPECT_NE(db.error().find(c.error), std::string::npos) << c.what << ": " << db.error();
    EXPECT_EQ(db.error().find(kTdsPassword), std::string::npos);
  }
}

TEST(SqlServerBackend, SelectOfEveryTypeFamily) {
  // One column for each wire form under test. intn, fltn, moneyn and datetimen carry their width
  // in size, so tiny, small, i and big are the 1, 2, 4 and 8 byte integers, while int4 is the
  // fixed form without a null.
  Json columns = Json::array({
      tds_column("tiny", "intn", {{"size", 1}}),         tds_column("small", "intn", {{"size", 2}}),
      tds_column("i", "intn", {{"size", 4}}),            tds_column("big", "intn", {{"size", 8}}),
      tds_column("fixed", "int4"),                       tds_column("flag", "bitn"),
      tds_column("r", "fltn", {{"size", 4}}),            tds_column("f", "fltn", {{"size", 8}}),
      tds_column("m", "moneyn", {{"size", 8}}),          tds_column("sm", "moneyn", {{"size", 4}}),
      tds_column("d", "decimaln", {{"precision", 10}, {"scale", 4}}),
      tds_column("dt", "datetimen", {{"size", 8}}),      tds_column("sdt", "datetimen", {{"size", 4}}),
      tds_column("day", "daten"),                        tds_column("t", "timen", {{"scale", 7}}),
      tds_column("dt2", "datetime2n", {{"scale", 3}}),   tds_column("dto", "datetimeoffsetn", {{"scale", 7}}),
      tds_column("g", "guid"),                           tds_column("nv", "nvarchar", {{"size", 100}}),
      tds_column("nc", "nchar", {{"size", 8}}),          tds_column("vc", "bigvarchar", {{"size", 50}}),
      tds_column("bin", "bigvarbinary", {{"size", 16}}),
  });
  // Values stand in the order of the columns. 200 fits the unsigned tinyint but not a signed byte,
  // which would give -56, and 9007199254740993 is 2^53 + 1, which a double would round to
  // 9007199254740992.
  Json values = Json::array({200, -5, 42, 9007199254740993LL, 7, true, 1.5, 2.25, "12.34", "1.5", "12.3400",
                             "2024-05-01 13:45:07.250", "2024-05-01 13:45", "2024-05-01", "13:45:07.1234567",
                             "2024-05-01 13:45:07.5", "2024-05-01 01:00:00 +02:00",
                             "6F9619FF-8B86-D011-B42D-00C04FC964FF", "Gr\u00fc\u00dfe \u20ac", "ab",
                             "caf\u00e9", "deadbeef"});
  Json nulls = Json::array();
  // int4 has no way to send a null, so the null row holds 0 there, and the check of that row
  // expects 0 for fixed alone.
  for (size_t i = 0; i < columns.size(); ++i) nulls.push_back(columns[i]["type"] == "int4" ? Json(0) : Json());
  TdsTestServer server(tds_script(Json::array({
      tds_rule("SELECT * FROM types", Json::array({tds_rows(columns, Json::array({values, nulls}))})),
      tds_rule(kPkLookup, Json::array({tds_name_rows({"i"})})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  auto r = db->execute_query("SELECT * FROM types", {}, {}, {}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // Width shows in the names of integers and floats but not elsewhere: both moneyn columns are
  // Money, both datetimen columns Datetimen, and nvarchar, nchar and bigvarchar all come out as
  // NVarchar.
  EXPECT_EQ(r->column_types,
            (std::vector<std::string>{"Int1", "Int2", "Int4", "Int8", "Int4", "Bitn", "Float4", "Float8", "Money",
                                      "Money", "Decimaln", "Datetimen", "Datetimen", "Daten", "Timen", "Datetime2",
                                      "DatetimeOffsetn", "Guid", "NVarchar", "NVarchar", "NVarchar", "BigVarBin"}));
  ASSERT_EQ(r->rows.size(), 2u);
  // Decimals stay text, which keeps the zeros of scale 4 in 12.3400, while money becomes a number.
  // Times are filled up: the 7 digits of .1234567 become nine, .5 at scale 3 becomes .500, and the
  // datetime without seconds gets :00. Binary gets the 0x prefix.
  Json expected = Json::parse(R"({"tiny":200,"small":-5,"i":42,"big":9007199254740993,"fixed":7,"flag":true,
      "r":1.5,"f":2.25,"m":12.34,"sm":1.5,"d":"12.3400","dt":"2024-05-01 13:45:07.250",
      "sdt":"2024-05-01 13:45:00","day":"2024-05-01","t":"13:45:07.123456700","dt2":"2024-05-01 13:45:07.500",
      "dto":"2024-05-01 01:00:00 +02:00","g":"6F9619FF-8B86-D011-B42D-00C04FC964FF","nv":"Grüße €",
      "nc":"ab","vc":"café","bin":"0xdeadbeef"})");
  EXPECT_EQ(row_json(*r, 0), expected) << row_json(*r, 0).dump();
  Json null_row = row_json(*r, 1);
  for (auto& [k, v] : null_row.items()) EXPECT_TRUE(k == "fixed" ? v == 0 : v.is_null()) << k;
  EXPECT_EQ(r->primary_keys, std::vector<std::string>{"i"});
  // The call names no table, so types was taken from the query text; the key lookup depends on it.
  EXPECT_EQ(r->table_name, "types");

  // The key lookup binds the table and the default schema as nvarchar parameters.
  auto log = server.requests();
  auto rpc = std::find_if(log.begin(), log.end(), [](const Json& e) { return e["kind"] == "rpc"; });
  ASSERT_NE(rpc, log.end());
  EXPECT_EQ((*rpc)["proc"], "sp_executesql");
  auto params = (*rpc)["params"];
  // sp_executesql takes the statement, then the declaration of its parameters, then one value for
  // each, so the two names of the lookup make four in all.
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0]["value"], kPkLookup);
  EXPECT_EQ(params[1]["value"], "@p1 nvarchar(4000), @p2 nvarchar(4000)");
  EXPECT_EQ(params[2]["value"], "types");
  EXPECT_EQ(params[3]["value"], "dbo");
  EXPECT_EQ(params[3]["type"].get<std::string>().substr(0, 8), "nvarchar");
}

// An export reads the rows in pieces, every row once and in order; a result
// without rows gives one piece with its columns.
TEST(SqlServerBackend, StreamedRowsArriveInPiecesAndAnEmptyResultNamesItsColumns) {
  // Five rows more than one piece holds, so the second piece must bring the rest and a lost last
  // piece would show.
  const size_t total = kPieceRows + 5;
  Json rows = Json::array();
  for (size_t i = 0; i < total; ++i) rows.push_back({i, "r" + std::to_string(i)});
  const Json columns = Json::array({tds_column("i", "int4"), tds_column("name", "nvarchar")});
  TdsTestServer server(tds_script(Json::array({
      tds_rule("SELECT * FROM [big]", Json::array({tds_rows(columns, rows)})),
      tds_rule("SELECT * FROM [empty]", Json::array({tds_rows(columns, Json::array())})),
      tds_prefix_rule("SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS", Json::array({tds_name_rows({"a", "b"})})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  CollectedPieces sink;
  Status done = db->stream_query("SELECT * FROM [big]", "big", {}, {}, sink, {});
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(sink.pieces.size(), 2u);
  EXPECT_EQ(sink.pieces[0].rows.size(), kPieceRows);
  // Runs on across the pieces: the second one must start at kPieceRows, so a row lost, repeated or
  // out of order stops the test at the first wrong row.
  size_t next = 0;
  for (const auto& piece : sink.pieces) {
    EXPECT_EQ(piece.columns, (std::vector<std::string>{"i", "name"}));
    for (size_t r = 0; r < piece.rows.size(); ++r, ++next) {
      ASSERT_EQ(piece.rows.at(r, 0).integer(), static_cast<int64_t>(next));
      ASSERT_EQ(piece.rows.at(r, 1).text, "r" + std::to_string(next));
    }
  }
  EXPECT_EQ(next, total);

  CollectedPieces none;
  ASSERT_TRUE(db->stream_query("SELECT * FROM [empty]", "empty", {}, {}, none, {}).ok());
  ASSERT_EQ(none.pieces.size(), 1u);
  EXPECT_TRUE(none.pieces[0].rows.empty());
  EXPECT_EQ(none.pieces[0].columns, (std::vector<std::string>{"i", "name"}));
}

TEST(SqlServerBackend, ContextSwitchBeforeTheStatement) {
  struct Case {
    std::string query;
    OptText database, schema, configured;
    std::vector<std::string> sent;
  };
  // A database or schema given with the call wins over the configured shop, as we]ird and master
  // show, and a ] in the name is doubled inside the brackets. A query that is itself a USE goes
  // out alone, even with leading blanks and in lower case; with a tab after the word it isn't
  // taken as one, and the switch to master comes first.
  const Case cases[] = {
      {"SELECT 1 AS a", {}, {}, {}, {"SELECT 1 AS a"}},
      {"SELECT 1 AS a", {}, {}, "shop", {"USE [shop];", "SELECT 1 AS a"}},
      {"SELECT 1 AS a", "we]ird", {}, "shop", {"USE [we]]ird];", "SELECT 1 AS a"}},
      {"SELECT 1 AS a", "", "master", "shop", {"USE [master];", "SELECT 1 AS a"}},
      {"  use shop", "master", {}, {}, {"  use shop"}},
      {"use\tshop", "master", {}, {}, {"USE [master];", "use\tshop"}},
  };
  TdsTestServer server(tds_script(Json::array({
      tds_rule("SELECT 1 AS a", Json::array({tds_rows(Json::array({tds_column("a", "int4")}), Json::array({{1}}))})),
      tds_rule("  use shop", Json::array()),
      tds_rule("use\tshop", Json::array()),
  })));
  ASSERT_EQ(server.start_error(), "");
  // The server's log grows over all cases. seen marks where the current case starts: the first
  // case adds one batch, so the second one looks from index 1 and finds its two.
  size_t seen = 0;
  for (const auto& c : cases) {
    auto db = tds_open(server, c.configured);
    ASSERT_TRUE(db);
    auto r = db->execute_query(c.query, {}, c.database, c.schema, {});
    ASSERT_TRUE(r.ok()) << r.error();
    db->close();
    auto all = tds_batches(server);
    std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    EXPECT_EQ(sent, c.sent) << c.query;
  }
}

TEST(SqlServerBackend, FailuresKeepTheConnectionUsable) {
  // The third rule sends a row and then an error in one reply: the error must win, and the row
  // already received must not make the query a success.
  TdsTestServer server(tds_script(Json::array({
      tds_rule("SELECT * FROM nope", Json::array({Json{{"error", "Invalid object name 'nope'."}, {"number", 208}}})),
      tds_rule("SELECT 1 AS a", Json::array({tds_rows(Json::array({tds_column("a", "int4")}), Json::array({{1}}))})),
      tds_rule("SELECT 1 AS a; RAISERROR", Json::array({tds_rows(Json::array({tds_column("a", "int4")}),
                                                               Json::array({{1}})),
                                                  Json{{"error", "boom"}}})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  struct Case {
    std::string query;
    OptText database;
    std::string error;
  };
  // A failed switch can be told from a failed query: it gets a prefix with the database name
  // before the server's own message, while the other two errors come through unchanged.
  const Case cases[] = {
      {"SELECT * FROM nope", {}, "Invalid object name 'nope'."},
      {"SELECT 1 AS a", "nope",
       "Failed to switch database context to `nope`: Database 'nope' does not exist. Make sure that the name is "
       "entered correctly."},
      {"SELECT 1 AS a; RAISERROR", {}, "boom"},
  };
  for (const auto& c : cases) {
    auto r = db->execute_query(c.query, {}, c.database, {}, {});
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error(), c.error);
    // Runs on the same connection. A reply not read to its end would block the next statement, so
    // each failure must leave nothing pending.
    auto again = db->execute_query("SELECT 1 AS a", {}, {}, {}, {});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(row_json(*again, 0), Json::parse(R"({"a":1})"));
  }
}

TEST(SqlServerBackend, ResultSetsRepeatedNamesAndFallbackColumns) {
  auto int_col = [](const char* n) { return tds_column(n, "intn", {{"size", 4}}); };
  TdsTestServer server(tds_script(Json::array({
      tds_rule("SELECT 1 AS a, 2 AS a", Json::array({tds_rows(Json::array({int_col("a"), int_col("a")}),
                                                             Json::array({{1, 2}}))})),
      tds_rule("SELECT 1 AS a, 2 AS b; SELECT 3 AS b",
           Json::array({tds_rows(Json::array({int_col("a"), int_col("b")}), Json::array({{1, 2}})),
                        tds_rows(Json::array({int_col("b")}), Json::array({{3}}))})),
      tds_rule("UPDATE t SET v = 1", Json::array({Json{{"count", 3}}})),
      tds_rule(kPkLookup, Json::array({tds_name_rows({"id"})})),
      tds_rule(kColumnLookup, Json::array({tds_name_rows({"id", "v"})})),
      tds_rule("SELECT * FROM empty", Json::array({tds_rows(Json::array({int_col("id")}), Json::array())})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);

  auto dup = db->execute_query("SELECT 1 AS a, 2 AS a", {}, {}, {}, {});
  ASSERT_TRUE(dup.ok()) << dup.error();
  EXPECT_EQ(dup->columns, (std::vector<std::string>{"a", "a"}));
  // Both columns are listed, but the object has a single key a and the first value, 1, is the one
  // kept.
  EXPECT_EQ(row_json(*dup, 0), Json::parse(R"({"a":1})"));

  auto two = db->execute_query("SELECT 1 AS a, 2 AS b; SELECT 3 AS b", {}, {}, {}, {});
  ASSERT_TRUE(two.ok()) << two.error();
  // The rows of both result sets land in one list under the columns of the first. Row 1 comes from
  // the second set and has only b, so its 3 must be placed by name: by position it would end up in
  // a. The missing a reads as a decode error text instead of null.
  EXPECT_EQ(two->columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(two->rows.size(), 2u);
  EXPECT_EQ(row_json(*two, 1)["b"], 3);
  EXPECT_EQ(row_json(*two, 1)["a"].get<std::string>().rfind("[Decode Error: ", 0), 0u);

  // A statement without a result set still gets its columns: the table named in the call supplies
  // them through kColumnLookup, each typed TEXT, and the keys through kPkLookup. The 3 is the row
  // count the server reports.
  auto update = db->execute_query("UPDATE t SET v = 1", "t", {}, {}, {});
  ASSERT_TRUE(update.ok()) << update.error();
  EXPECT_EQ(update->columns, (std::vector<std::string>{"id", "v"}));
  EXPECT_EQ(update->column_types, (std::vector<std::string>{"TEXT", "TEXT"}));
  EXPECT_TRUE(update->rows.empty());
  EXPECT_EQ(update->affected_rows, 3u);
  EXPECT_EQ(update->primary_keys, std::vector<std::string>{"id"});

  // An empty result set still brings its own column data, so id keeps its real type Int4 and the
  // TEXT fallback isn't used.
  auto empty = db->execute_query("SELECT * FROM empty", {}, {}, {}, {});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->columns, std::vector<std::string>{"id"});
  EXPECT_EQ(empty->column_types, std::vector<std::string>{"Int4"});
}
