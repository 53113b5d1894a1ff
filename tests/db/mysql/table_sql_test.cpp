// Generated DDL and bound-value texts, without a server.

#include "db/mysql/table_sql.hpp"

#include <gtest/gtest.h>

namespace kavrin::mysql {
namespace {

// Length, default and comment are left as TableColumn sets them. Tests that need one assign it
// afterwards, since an empty text and an absent value are separate inputs to the generator.
TableColumn col(std::string name, std::string type, bool nullable = true, bool key = false, bool autoinc = false) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.is_nullable = nullable;
  c.is_primary_key = key;
  c.is_auto_increment = autoinc;
  return c;
}

TEST(MySqlValToOptString, Forms) {
  // JSON null becomes an absent value, not the text "null".
  EXPECT_EQ(val_to_opt_string(Json(nullptr)), std::nullopt);
  EXPECT_EQ(val_to_opt_string(Json("O'Brien")), "O'Brien");
  EXPECT_EQ(val_to_opt_string(Json("\"q\"")), "\"q\"");  // a string is taken as it is
  EXPECT_EQ(val_to_opt_string(Json(5)), "5");
  EXPECT_EQ(val_to_opt_string(Json(12.5)), "12.5");
  EXPECT_EQ(val_to_opt_string(Json(true)), "true");
  // Objects and arrays become compact JSON text, while the strings above lose their JSON quotes.
  EXPECT_EQ(val_to_opt_string(Json::parse(R"({"a":1})")), R"({"a":1})");
  EXPECT_EQ(val_to_opt_string(Json::parse(R"(["x"])")), R"(["x"])");
}

TEST(MySqlTableSql, CreateTable) {
  TableDefinition d;
  d.name = "p";
  d.columns.push_back(col("id", "int", false, true, true));
  TableColumn price = col("price", "decimal");
  // The default goes into the statement as an expression, without added quotes, so a text default
  // has to bring its own.
  price.default_value = "0";
  // The comment, by contrast, is quoted by the generator, which doubles the quote inside it: it's
  // becomes 'it''s'.
  price.comment = "it's";
  price.length = "10,2";
  d.columns.push_back(price);
  TableColumn zero = col("z", "varchar");
  // A length of "0" counts as none, so the clause is a bare varchar and not varchar(0).
  zero.length = "0";
  d.columns.push_back(zero);
  EXPECT_EQ(get_create_table_sql(d),
            "CREATE TABLE `p` (`id` int NOT NULL AUTO_INCREMENT, `price` decimal(10,2) DEFAULT 0 COMMENT 'it''s', "
            "`z` varchar, PRIMARY KEY (`id`))");
}

TEST(MySqlTableSql, ColumnClauseKeepsTypeAttributesAfterTheLength) {
  // The length belongs right after the first word of the type. Appended to the whole text it would
  // give "int unsigned zerofill(10)", which the server does not accept.
  TableColumn c = col("n", "int unsigned zerofill", false);
  c.length = "10";
  EXPECT_EQ(column_clause(c), "`n` int(10) unsigned zerofill NOT NULL");
  TableColumn e = col("e", "enum");
  // The length field also carries an enum's value list. The closing bracket inside 'b)' must pass
  // through untouched and not be taken for the end of the list.
  e.length = "'a','b)'";
  EXPECT_EQ(column_clause(e), "`e` enum('a','b)')");
  // In a name quoted with backticks the backtick is doubled, while the single quote needs no
  // change.
  TableColumn odd = col("we`ird na'me", "text");
  // Empty texts for comment and default leave both clauses out, just as absent ones would.
  odd.comment = "";
  odd.default_value = "";
  EXPECT_EQ(column_clause(odd), "`we``ird na'me` text");
}

TEST(MySqlTableSql, DesignerTypesInMySqlWordsWithALengthOnlyWhereTheTypeTakesOne) {
  struct Case {
    const char* type;
    OptText length;
    bool nullable;
    OptText default_value;
    const char* clause;
  };
  // The length is kept or dropped by type. A double loses "22" but keeps the pair "10,2", and text
  // keeps its length while longtext does not. The spelling of the type is kept as given, except
  // for the two serial words, which are written out as BIGINT.
  const Case cases[] = {
      {"DOUBLE", "22", true, std::nullopt, "`c` DOUBLE"},
      {"double", "10,2", true, std::nullopt, "`c` double(10,2)"},
      {"text", "65535", true, std::nullopt, "`c` text(65535)"},
      {"longtext", "4294967295", true, std::nullopt, "`c` longtext"},
      {"JSON", "255", true, std::nullopt, "`c` JSON"},
      {"date", "10", true, std::nullopt, "`c` date"},
      {"BOOLEAN", "1", true, std::nullopt, "`c` BOOLEAN"},
      {"tinyint", "4", true, std::nullopt, "`c` tinyint(4)"},
      {"SERIAL", std::nullopt, false, std::nullopt, "`c` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
      {"BIGSERIAL", std::nullopt, false, std::nullopt, "`c` BIGINT NOT NULL AUTO_INCREMENT"},
      {"VARCHAR", "255", true, "NULL", "`c` VARCHAR(255) DEFAULT NULL"},
      // A column made NOT NULL drops the NULL default the catalog read for it.
      {"VARCHAR", "255", false, "NULL", "`c` VARCHAR(255) NOT NULL"},
      {"VARCHAR", "255", false, "'x'", "`c` VARCHAR(255) NOT NULL DEFAULT 'x'"},
  };
  for (const Case& c : cases) {
    // The auto-increment flag stays false even for the serial rows, so their AUTO_INCREMENT comes
    // from the type word alone.
    TableColumn column = col("c", c.type, c.nullable);
    column.length = c.length;
    column.default_value = c.default_value;
    EXPECT_EQ(column_clause(column), c.clause) << c.type;
  }
}

TEST(MySqlTableSql, AlterList) {
  TableDefinition old_d;
  old_d.name = "p";
  old_d.columns = {col("a", "int", false, true), col("b", "int"), col("gone", "int")};
  TableDefinition same = old_d;
  // No difference gives an empty list, not a list holding an empty statement, so there is nothing
  // to send.
  EXPECT_TRUE(get_alter_table_sql(old_d, same).empty());

  // The design drops one column, adds another, changes a default, moves the key from a to b and
  // renames the table. Column a gets no MODIFY, because leaving the key is covered by DROP PRIMARY
  // KEY.
  TableDefinition new_d = old_d;
  new_d.name = "p2";
  new_d.columns.pop_back();
  new_d.columns.push_back(col("note", "varchar"));
  new_d.columns.back().length = "20";
  new_d.columns[1].default_value = "";  // absent -> empty counts as a change
  new_d.columns[0].is_primary_key = false;
  new_d.columns[1].is_primary_key = true;
  // One statement: the server applies it whole or not at all.
  EXPECT_EQ(get_alter_table_sql(old_d, new_d),
            (std::vector<std::string>{"ALTER TABLE `p` DROP PRIMARY KEY, DROP COLUMN `gone`, MODIFY COLUMN `b` int, "
                                      "ADD COLUMN `note` varchar(20), ADD PRIMARY KEY (`b`), RENAME TO `p2`"}));
  // The statement still addresses the table by its old name, since that is the one the server
  // knows until the rename takes effect.
  TableDefinition renamed = old_d;
  renamed.name = "p3";
  EXPECT_EQ(get_alter_table_sql(old_d, renamed), (std::vector<std::string>{"ALTER TABLE `p` RENAME TO `p3`"}));
}

// The server wants an AUTO_INCREMENT column to lead some index. A serial column outside the
// primary key, or later in it, therefore needs an index of its own.
TEST(MySqlTableSql, SerialOutsideTheKeyCarriesItsOwnUniqueKey) {
  TableDefinition old_d;
  old_d.name = "t";
  old_d.columns = {col("id", "int", false, true)};
  struct Case {
    const char* what;
    TableColumn added;
    const char* statement;
  };
  TableColumn serial_key = col("seq", "SERIAL", false, true, true);  // as the designer ticks it
  // In the second case seq is part of the key (`id`, `seq`) but not its first column, so UNIQUE is
  // still written.
  const Case cases[] = {
      {"serial, not in the key", col("seq", "SERIAL", false, false, true),
       "ALTER TABLE `t` ADD COLUMN `seq` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT UNIQUE"},
      {"serial, second in the key", serial_key,
       "ALTER TABLE `t` DROP PRIMARY KEY, ADD COLUMN `seq` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT UNIQUE, "
       "ADD PRIMARY KEY (`id`, `seq`)"},
      {"bigserial, not in the key", col("seq", "BIGSERIAL", false),
       "ALTER TABLE `t` ADD COLUMN `seq` BIGINT NOT NULL AUTO_INCREMENT UNIQUE"},
  };
  for (const Case& c : cases) {
    TableDefinition new_d = old_d;
    new_d.columns.push_back(c.added);
    EXPECT_EQ(get_alter_table_sql(old_d, new_d), (std::vector<std::string>{c.statement})) << c.what;
  }
  // Leading the key, the key is enough.
  TableDefinition created;
  created.name = "n";
  created.columns = {col("id", "SERIAL", false, true, true), col("other", "SERIAL", false)};
  EXPECT_EQ(get_create_table_sql(created),
            "CREATE TABLE `n` (`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, `other` BIGINT UNSIGNED NOT NULL "
            "AUTO_INCREMENT UNIQUE, PRIMARY KEY (`id`))");
  // A column that already counted outside the key keeps the unique key it has.
  TableDefinition counting;
  counting.name = "t";
  counting.columns = {col("id", "int", false, true), col("seq", "bigint unsigned", false, false, true)};
  // The type text changes from bigint unsigned to SERIAL, which is the same column in other words,
  // and the comment is new. Writing UNIQUE again in the MODIFY would add a second index on seq.
  TableDefinition retyped = counting;
  retyped.columns[1].data_type = "SERIAL";
  retyped.columns[1].comment = "n";
  EXPECT_EQ(get_alter_table_sql(counting, retyped),
            (std::vector<std::string>{
                "ALTER TABLE `t` MODIFY COLUMN `seq` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT COMMENT 'n'"}));
}

TEST(MySqlTableSql, KeyChangesWithAutoIncrementOrDroppedKeyColumnsAreOneStatement) {
  TableDefinition old_d;
  old_d.name = "t";
  old_d.columns = {col("name", "varchar")};
  TableDefinition new_d = old_d;
  // The column and its key have to arrive together: the server refuses an AUTO_INCREMENT column
  // that has no key, so adding the column first in a statement of its own would fail.
  new_d.columns.insert(new_d.columns.begin(), col("id", "int", false, true, true));
  EXPECT_EQ(get_alter_table_sql(old_d, new_d),
            (std::vector<std::string>{
                "ALTER TABLE `t` ADD COLUMN `id` int NOT NULL AUTO_INCREMENT, ADD PRIMARY KEY (`id`)"}));

  TableDefinition keyed;
  keyed.name = "t";
  keyed.columns = {col("id", "int", false, true), col("x", "int", false)};
  TableDefinition dropped = keyed;
  dropped.columns.erase(dropped.columns.begin());
  // After the erase, index 0 is x. The old key is dropped ahead of its column, and the new key is
  // added last.
  dropped.columns[0].is_primary_key = true;
  EXPECT_EQ(get_alter_table_sql(keyed, dropped),
            (std::vector<std::string>{"ALTER TABLE `t` DROP PRIMARY KEY, DROP COLUMN `id`, ADD PRIMARY KEY (`x`)"}));
}

TEST(MySqlTableSql, ObjectReference) {
  // When both qualifiers are given, the second argument wins over the third.
  EXPECT_EQ(object_reference("t", std::string("shop"), std::string("s")), "`shop`.`t`");
  // An empty text still counts as given and is quoted as an empty name. The third argument is used
  // when the second is absent, as the next check shows.
  EXPECT_EQ(object_reference("t", std::string(), std::string("s")), "``.`t`");
  EXPECT_EQ(object_reference("t", std::nullopt, std::string("s")), "`s`.`t`");
  EXPECT_EQ(object_reference("a`b", std::nullopt, std::nullopt), "`a``b`");
}

}  // namespace
}  // namespace kavrin::mysql
