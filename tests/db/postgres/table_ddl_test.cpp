/*
 * Builds table definitions in memory and compares the SQL made from them word for word; no server
 * takes part. get_create_table_sql turns one definition into a single statement, and
 * get_alter_table_sql compares an old definition with a new one and returns the list of statements
 * that leads from one to the other. The order of that list is part of the contract, since later
 * statements use names that earlier ones have set. The helpers column and table fill in names,
 * types and lengths, and each test sets the other fields it needs.
 */
#include "db/postgres/table_ddl.hpp"

#include <gtest/gtest.h>

namespace kavrin::db::postgres {
namespace {

// The length is text because it may hold a precision and a scale, as in "10,2". Fields not set
// here keep their defaults, so a test states only what it changes.
TableColumn column(std::string name, std::string type, OptText length = std::nullopt) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.length = std::move(length);
  return c;
}

TableDefinition table(std::string name, std::vector<TableColumn> columns) {
  TableDefinition t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  return t;
}

TEST(PgTableDdl, LengthsOnlyWhereTheTypeTakesOne) {
  // Two reasons for leaving a length out are mixed here: integer and double precision take none,
  // so 32 and 53 are dropped, while "0" and an empty text count as no length even for a type that
  // could take one.
  auto t = table("t", {column("a", "numeric", "10,2"), column("b", "integer", "32"), column("c", "varchar", "0"),
                       column("d", "text", ""), column("e", "double precision", "53"), column("f", "char", "3")});
  t.columns[1].is_auto_increment = false;
  EXPECT_EQ(get_create_table_sql(t),
            "CREATE TABLE \"t\" (\"a\" numeric(10,2), \"b\" integer, \"c\" varchar, \"d\" text, "
            "\"e\" double precision, \"f\" char(3))");
}

TEST(PgTableDdl, SerialTypesAndQuotedNames) {
  // All three columns get the default 42, but only the uuid column shows it: a serial type brings
  // its own default from a sequence, and a second one would clash with it. The type follows the
  // integer's width, so BIGINT becomes BIGSERIAL and smallint becomes SMALLSERIAL, and the length
  // 64 is dropped.
  auto t = table("we\"ird", {column("a", "BIGINT", "64"), column("b", "smallint"), column("c", "uuid")});
  for (auto& c : t.columns) {
    c.is_auto_increment = true;
    c.is_nullable = false;
    c.default_value = "42";
  }
  t.columns[0].is_primary_key = true;
  t.columns[2].is_auto_increment = false;
  EXPECT_EQ(get_create_table_sql(t),
            "CREATE TABLE \"we\"\"ird\" (\"a\" BIGSERIAL NOT NULL, \"b\" SMALLSERIAL NOT NULL, "
            "\"c\" uuid NOT NULL DEFAULT 42, PRIMARY KEY (\"a\"))");
}

TEST(PgTableDdl, DesignerTypesInPostgresWords) {
  struct Case {
    const char* type;
    OptText length;
    // Copied to is_auto_increment on both the old and the new column, so the flag itself causes no
    // difference in the ALTER part.
    bool counts;
    const char* created;  // the column in CREATE TABLE
    const char* changed;  // the type an ALTER COLUMN ... TYPE writes
  };
  // SERIAL and BIGSERIAL are shorthands that PostgreSQL accepts when a column is created, not real
  // types, so a type change has to name INTEGER or BIGINT instead.
  const Case cases[] = {
      {"DOUBLE", std::nullopt, false, "\"c\" DOUBLE PRECISION", "DOUBLE PRECISION"},
      {"double", "53", false, "\"c\" DOUBLE PRECISION", "DOUBLE PRECISION"},
      {"BLOB", std::nullopt, false, "\"c\" BYTEA", "BYTEA"},
      {"SERIAL", std::nullopt, true, "\"c\" SERIAL", "INTEGER"},
      {"BIGSERIAL", std::nullopt, true, "\"c\" BIGSERIAL", "BIGINT"},
      {"BIGSERIAL", std::nullopt, false, "\"c\" BIGSERIAL", "BIGINT"},
      {"JSON", "255", false, "\"c\" JSON", "JSON"},
      {"DECIMAL", "10,2", false, "\"c\" DECIMAL(10,2)", "DECIMAL(10,2)"},
      {"TIMESTAMP", std::nullopt, false, "\"c\" TIMESTAMP", "TIMESTAMP"},
  };
  for (const Case& c : cases) {
    TableColumn col = column("c", c.type, c.length);
    col.is_auto_increment = c.counts;
    col.default_value = "1";
    // A serial column shows no DEFAULT even when its auto-increment flag is off, as in the second
    // BIGSERIAL case, so the type name alone is enough to leave it out.
    const std::string defaulted = c.counts || std::string_view(c.type).ends_with("SERIAL") ? "" : " DEFAULT 1";
    EXPECT_EQ(get_create_table_sql(table("t", {col})), "CREATE TABLE \"t\" (" + std::string(c.created) + defaulted + ")")
        << c.type;
    // The old column differs from the new one in its type and length but shares the default and
    // the flag, which puts the TYPE statement first in the list.
    TableColumn before = column("c", "text");
    before.default_value = "1";
    before.is_auto_increment = c.counts;
    col.original_name = "c";
    auto statements = get_alter_table_sql(table("t", {before}), table("t", {col}));
    ASSERT_FALSE(statements.empty()) << c.type;
    EXPECT_EQ(statements[0], "ALTER TABLE \"t\" ALTER COLUMN \"c\" TYPE " + std::string(c.changed)) << c.type;
  }
}

TEST(PgTableDdl, AlterStatementsInTheirOrder) {
  // The rename comes first, so every later statement says "new". The constraint is still dropped
  // as "old_pkey", because renaming a table does not rename its constraints, and it must go before
  // the new key is added, since a table has only one primary key. The default of n is dropped
  // before the sequence because a default that uses a sequence depends on it. Moving n from third
  // to second place yields no statement of its own.
  auto old_t = table("old", {column("keep", "integer", "32"), column("gone", "text"), column("n", "integer", "32")});
  old_t.columns[0].is_primary_key = true;
  old_t.columns[0].default_value = "1";
  old_t.columns[2].is_auto_increment = true;
  old_t.columns[2].default_value = "nextval('old_n_seq'::regclass)";
  auto new_t = table("new", {column("keep", "bigint", "64"), column("n", "integer", "32"), column("added", "varchar", "20")});
  new_t.columns[0].is_nullable = false;
  new_t.columns[0].comment = "it's";
  new_t.columns[1].is_primary_key = true;
  new_t.columns[1].default_value = "nextval('old_n_seq'::regclass)";
  new_t.columns[2].comment = "fresh";
  new_t.comment = "T";
  EXPECT_EQ(get_alter_table_sql(old_t, new_t),
            (std::vector<std::string>{
                "ALTER TABLE \"old\" RENAME TO \"new\"",
                "ALTER TABLE \"new\" DROP COLUMN \"gone\"",
                "ALTER TABLE \"new\" ALTER COLUMN \"keep\" TYPE bigint",
                "ALTER TABLE \"new\" ALTER COLUMN \"keep\" SET NOT NULL",
                "ALTER TABLE \"new\" ALTER COLUMN \"keep\" DROP DEFAULT",
                "COMMENT ON COLUMN \"new\".\"keep\" IS 'it''s'",
                "ALTER TABLE \"new\" ALTER COLUMN \"n\" DROP DEFAULT",
                "DROP SEQUENCE IF EXISTS \"new_n_seq\"",
                "ALTER TABLE \"new\" ADD COLUMN \"added\" varchar(20)",
                "COMMENT ON COLUMN \"new\".\"added\" IS 'fresh'",
                "ALTER TABLE \"new\" DROP CONSTRAINT IF EXISTS \"old_pkey\"",
                "ALTER TABLE \"new\" ADD PRIMARY KEY (\"n\")",
                "COMMENT ON TABLE \"new\" IS 'T'",
            }));
  // Comparing a definition with itself must give an empty list, even with defaults, comments and a
  // key set.
  EXPECT_TRUE(get_alter_table_sql(new_t, new_t).empty());
}

TEST(PgTableDdl, DefaultsAndComments) {
  auto old_t = table("t", {column("a", "text"), column("b", "text"), column("c", "text")});
  old_t.columns[1].default_value = "'x'";
  old_t.columns[2].comment = "gone";
  old_t.comment = "was";
  // Starting from a copy ensures that only the four changes below can produce statements.
  auto new_t = old_t;
  new_t.columns[0].default_value = "'new'";
  // An empty default counts as none, so it gives DROP DEFAULT rather than SET DEFAULT with nothing
  // after it. A removed comment is written as an empty literal, which PostgreSQL treats as
  // deleting the comment.
  new_t.columns[1].default_value = "";
  new_t.columns[2].comment.reset();
  new_t.comment.reset();
  EXPECT_EQ(get_alter_table_sql(old_t, new_t),
            (std::vector<std::string>{
                "ALTER TABLE \"t\" ALTER COLUMN \"a\" SET DEFAULT 'new'",
                "ALTER TABLE \"t\" ALTER COLUMN \"b\" DROP DEFAULT",
                "COMMENT ON COLUMN \"t\".\"c\" IS ''",
                "COMMENT ON TABLE \"t\" IS ''",
            }));
}

TEST(PgTableDdl, SequenceNameInsideTheLiteralHasItsQuotesDoubled) {
  auto old_t = table("o'k", {column("n", "integer")});
  auto new_t = old_t;
  new_t.columns[0].is_auto_increment = true;
  // The sequence name is quoted twice over: first as an identifier, "o'k_n_seq", where the
  // apostrophe stays single, then as a string literal, where it is doubled. The table name in the
  // same statement is only an identifier and keeps its single apostrophe.
  EXPECT_EQ(get_alter_table_sql(old_t, new_t)[1],
            "ALTER TABLE \"o'k\" ALTER COLUMN \"n\" SET DEFAULT nextval('\"o''k_n_seq\"'::regclass)");
}

}  // namespace
}  // namespace kavrin::db::postgres
