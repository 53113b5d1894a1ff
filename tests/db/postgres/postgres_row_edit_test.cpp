#include <gtest/gtest.h>

#include "db/postgres/postgres_fixture.hpp"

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
  EXPECT_EQ(back->rows.row_json(0, back->columns),
            Json::parse(R"({"id":7,"name":null,"ok":true,"born":"2001-02-03","doc":"{\"a\": [1, 2]}"})"));
}

TEST_F(PostgresRowEdit, KeysAreSortedAndEveryValueShownAsALiteral) {
  exec("CREATE TABLE m (b int, a text, v text, PRIMARY KEY (a, b)); INSERT INTO m VALUES (1, 'x''y', 'old')");
  auto up = db_->update_row("m", {{"b", 1}, {"a", "x'y"}}, "v", "it's $2", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->affected_rows, 1u);
  EXPECT_EQ(up->query, "UPDATE \"m\" SET \"v\" = 'it''s $2' WHERE \"a\" = 'x''y' AND \"b\" = '1'");
}

TEST_F(PostgresRowEdit, UpdateWithoutKeysIsRefused) {
  exec("CREATE TABLE e (id int, name text); INSERT INTO e VALUES (1, 'a'), (2, 'b')");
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
  ASSERT_TRUE(db_->execute_query("SELECT 1", std::nullopt, std::nullopt, "other", {}).ok());
  auto up = db_->update_row("t", {{"id", 1}}, "v", "b", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->affected_rows, 1u);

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
  auto ins = db_->insert_row("e", {{"id", "seven"}}, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(ins.ok());
  EXPECT_NE(ins.error().find("invalid input syntax for type integer: \"seven\""), std::string::npos) << ins.error();
}

TEST(PgValueBinding, ValuesBecomeTheirTexts) {
  EXPECT_EQ(val_to_opt_string(nullptr), std::nullopt);
  EXPECT_EQ(val_to_opt_string("a\"b"), "a\"b");
  EXPECT_EQ(val_to_opt_string(true), "true");
  EXPECT_EQ(val_to_opt_string(12), "12");
  EXPECT_EQ(val_to_opt_string(1.5), "1.5");
  EXPECT_EQ(val_to_opt_string(Json::parse("[1,2]")), "[1,2]");
}

}  // namespace
}  // namespace kavrin::db::postgres
