/*
 * Inserts and updates single rows through insert_row and update_row on a scratch database, then
 * checks the affected row count, the SQL text reported in query and the data stored. Column values
 * and keys go in as JSON, and an update takes the key columns as a map, then one column and its
 * new value. Stored rows are read back through execute_query or, for the refused edits, through
 * psql. The last test needs no server: it checks how val_to_opt_string turns a JSON value into the
 * text for PostgreSQL, or into nothing for null.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "db/postgres/postgres_fixture.hpp"
#include "support/db_cli.hpp"

namespace kavrin::db::postgres {
namespace {

using PostgresRowEdit = PostgresFixture;

TEST_F(PostgresRowEdit, InsertsAndUpdatesAnIntegerKeyedRow) {
  exec("CREATE TABLE public.e (id int PRIMARY KEY, name text, ok bool, born date, doc jsonb)");
  auto ins = db_->insert_row("e", {{"id", 7}, {"name", "O'Brien"}}, std::nullopt, "public", {});
  ASSERT_TRUE(ins.ok()) << ins.error();
  EXPECT_EQ(ins->affected_rows, 1u);
  // The map keeps no order: either column may come first.
  EXPECT_TRUE(ins->query == "INSERT INTO \"public\".\"e\" (\"id\", \"name\") VALUES ('7', 'O''Brien')" ||
              ins->query == "INSERT INTO \"public\".\"e\" (\"name\", \"id\") VALUES ('O''Brien', '7')")
      << ins->query;

  auto up = db_->update_row("e", {{"id", 7}}, "name", nullptr, std::nullopt, "public", {});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->affected_rows, 1u);
  // A null value appears as the bare word NULL, while the integer key 7 appears as the quoted
  // literal '7', which the server reads as an int when it compares it with id.
  EXPECT_EQ(up->query, "UPDATE \"public\".\"e\" SET \"name\" = NULL WHERE \"id\" = '7'");

  // Boolean, date and JSON columns take their values' texts too.
  for (auto [column, value] : std::vector<std::pair<std::string, Json>>{
           {"ok", true}, {"born", "2001-02-03"}, {"doc", Json::parse(R"({"a":[1,2]})")}}) {
    auto edit = db_->update_row("e", {{"id", 7}}, column, value, std::nullopt, "public", {});
    ASSERT_TRUE(edit.ok()) << column << ": " << edit.error();
    EXPECT_EQ(edit->affected_rows, 1u);
  }
  auto back = db_->execute_query("SELECT * FROM e", std::nullopt, std::nullopt, "public", {});
  ASSERT_TRUE(back.ok()) << back.error();
  // The object stored in doc comes back as a string in jsonb's own spacing, so {"a":[1,2]} reads
  // as {"a": [1, 2]}.
  EXPECT_EQ(back->rows.row_json(0, back->columns),
            Json::parse(R"({"id":7,"name":null,"ok":true,"born":"2001-02-03","doc":"{\"a\": [1, 2]}"})"));
}

TEST_F(PostgresRowEdit, KeysAreSortedAndEveryValueShownAsALiteral) {
  exec("CREATE TABLE m (b int, a text, v text, PRIMARY KEY (a, b)); INSERT INTO m VALUES (1, 'x''y', 'old')");
  // The keys are given as b, a and must appear as a, b in the WHERE clause, which keeps the
  // reported text the same however the map orders them. The value contains $2 on purpose: if
  // placeholders were replaced in the finished text one after another, a key value would end up
  // inside it.
  auto up = db_->update_row("m", {{"b", 1}, {"a", "x'y"}}, "v", "it's $2", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->affected_rows, 1u);
  EXPECT_EQ(up->query, "UPDATE \"m\" SET \"v\" = 'it''s $2' WHERE \"a\" = 'x''y' AND \"b\" = '1'");
}

TEST_F(PostgresRowEdit, UpdateWithoutKeysIsRefused) {
  exec("CREATE TABLE e (id int, name text); INSERT INTO e VALUES (1, 'a'), (2, 'b')");
  // An empty key map leaves nothing for a WHERE clause, and an UPDATE without one would set both
  // names to z.
  auto up = db_->update_row("e", {}, "name", "z", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(up.ok());
  auto names = db_->execute_query("SELECT name FROM e ORDER BY id", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(names->rows.row_json(0, names->columns)["name"], "a");
}

TEST_F(PostgresRowEdit, WithoutSchemaTheDefaultPathHoldsWhateverWasSetBefore) {
  exec("CREATE SCHEMA other; CREATE TABLE public.t (id int PRIMARY KEY, v text); CREATE TABLE other.t (id int, v text)");
  // Leave the other schema's path on the pooled connection.
  ASSERT_TRUE(db_->execute_query("SELECT 1", std::nullopt, std::nullopt, "other", {}).ok());
  auto ins = db_->insert_row("t", {{"id", 1}, {"v", "a"}}, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(ins.ok()) << ins.error();
  // The other schema is used again because the insert may have reset the connection's path; the
  // update has to face the same starting point as the insert did.
  ASSERT_TRUE(db_->execute_query("SELECT 1", std::nullopt, std::nullopt, "other", {}).ok());
  auto up = db_->update_row("t", {{"id", 1}}, "v", "b", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->affected_rows, 1u);

  // The checks qualify the table with its schema, so their answer does not depend on the search
  // path being tested.
  auto pub = db_->execute_query("SELECT v FROM public.t", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(pub.ok()) << pub.error();
  ASSERT_EQ(pub->rows.size(), 1u);
  EXPECT_EQ(pub->rows.row_json(0, pub->columns)["v"], "b");
  auto oth = db_->execute_query("SELECT v FROM other.t", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(oth.ok()) << oth.error();
  EXPECT_TRUE(oth->rows.empty());
}

TEST_F(PostgresRowEdit, ServerErrorsComeBackUnchanged) {
  exec("CREATE TABLE e (id int PRIMARY KEY)");
  // The text is not checked against the column's type beforehand: the server refuses it, and its
  // message must be found in the error.
  auto ins = db_->insert_row("e", {{"id", "seven"}}, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(ins.ok());
  EXPECT_NE(ins.error().find("invalid input syntax for type integer: \"seven\""), std::string::npos) << ins.error();
}

// PostgreSQL text cannot hold NUL, and libpq would send a value cut at it: an
// edit that holds one is refused whole, wherever the NUL is, and nothing changes.
TEST_F(PostgresRowEdit, ValueHoldingNulIsRefusedAndNothingChanges) {
  exec("CREATE TABLE e (k text PRIMARY KEY, v text, n int); INSERT INTO e VALUES ('a', 'old', 1)");
  // The length 5 counts the NUL and the four letters; without it the string would be empty.
  const std::string nul_then("\0tail", 5);
  struct Case {
    const char* what;
    // Held as a function so that the edit runs inside the loop, under its own trace, with the
    // table checked right after it.
    std::function<Result<RowEditResult>()> edit;
    const char* column;
  };
  const OptText none;
  // The lambdas capture nul_then and none by reference, so both must outlive the loop. Each value
  // would be acceptable if cut at the NUL: "5" is a valid integer for n, and "b" is a free key, so
  // a cut edit would go through unnoticed instead of failing.
  const Case cases[] = {
      {"insert key", [&] { return db_->insert_row("e", {{"k", "b" + nul_then}, {"v", "x"}}, none, none, {}); }, "k"},
      {"insert value", [&] { return db_->insert_row("e", {{"k", "b"}, {"v", "x" + nul_then}}, none, "public", {}); },
       "v"},
      {"update value", [&] { return db_->update_row("e", {{"k", "a"}}, "v", "new" + nul_then, none, none, {}); }, "v"},
      {"update integer", [&] { return db_->update_row("e", {{"k", "a"}}, "n", "5" + nul_then, none, none, {}); }, "n"},
      // Cut at the NUL, this key would name the row 'a'.
      {"update key", [&] { return db_->update_row("e", {{"k", "a" + nul_then}}, "v", "new", none, none, {}); }, "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto edit = c.edit();
    ASSERT_FALSE(edit.ok());
    EXPECT_EQ(edit.error(), fmt::format("PostgreSQL text cannot hold the NUL character (column `{}`)", c.column));
    const auto& s = scratch_->server();
    // Checked after every case, so an edit that did change something is reported under its own
    // name. The single expected row also rules out a newly inserted one.
    EXPECT_EQ(kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, scratch_->name(),
                                        "SELECT k, v, n FROM e ORDER BY k"),
              "a\told\t1\n");
  }
}

TEST(PgValueBinding, ValuesBecomeTheirTexts) {
  // Null gives no text at all, which keeps it distinct from an empty string. Strings are passed on
  // as they are, so a"b gets neither quotes nor a backslash, while arrays become their compact
  // JSON text.
  EXPECT_EQ(val_to_opt_string(nullptr), std::nullopt);
  EXPECT_EQ(val_to_opt_string("a\"b"), "a\"b");
  EXPECT_EQ(val_to_opt_string(true), "true");
  EXPECT_EQ(val_to_opt_string(12), "12");
  EXPECT_EQ(val_to_opt_string(1.5), "1.5");
  EXPECT_EQ(val_to_opt_string(Json::parse("[1,2]")), "[1,2]");
}

}  // namespace
}  // namespace kavrin::db::postgres
