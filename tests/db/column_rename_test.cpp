// The designer sends each loaded column with the name it was loaded under:
// every dialect's alter renames such a column in place instead of dropping it
// and adding a new, empty one.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/mysql/table_sql.hpp"
#include "db/postgres/table_ddl.hpp"
#include "db/sqlite/sqlite_table_sql.hpp"
#include "db/sqlserver/sqlserver_ddl.hpp"
#include "db/utils.hpp"

namespace kavrin {
namespace {

using Statements = std::vector<std::string>;

// Builds a column that is nullable exactly when it is not a key. The original name is the one the
// column was loaded under; left empty, the column counts as new unless its name matches an old
// one.
TableColumn column(std::string name, std::string type, bool key = false, OptText original = {}) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.is_primary_key = key;
  c.is_nullable = !key;
  c.original_name = std::move(original);
  return c;
}

TableDefinition design(std::vector<TableColumn> columns) {
  TableDefinition d;
  d.name = "t";
  d.columns = std::move(columns);
  return d;
}

// Gives the four alter functions, which differ in name and namespace, one signature, so the same
// pair of designs can be run through each.
struct Dialect {
  const char* name;
  std::function<Statements(const TableDefinition&, const TableDefinition&)> alter;
};

// The order of this list is part of the tests: the expected statements of a case are matched to a
// dialect by position.
const std::vector<Dialect>& dialects() {
  static const std::vector<Dialect> all = {
      {"mysql", [](auto& a, auto& b) { return mysql::get_alter_table_sql(a, b); }},
      {"postgres", [](auto& a, auto& b) { return db::postgres::get_alter_table_sql(a, b); }},
      {"sqlite", [](auto& a, auto& b) { return db::sqlite::get_alter_table_sql(a, b); }},
      {"sqlserver", [](auto& a, auto& b) { return sqlserver::build_alter_statements(a, b); }},
  };
  return all;
}

// The old side carries no original names. The link between old and new columns comes only from the
// next design.
const TableDefinition kOld = design({column("id", "INT", true), column("name", "TEXT")});

struct Case {
  const char* what;
  TableDefinition next;
  // Needs one entry for each dialect, because the loop indexes it without checking the size.
  std::vector<Statements> expected;  // in the order of dialects()
};

TEST(ColumnRename, EveryDialectRenamesInsteadOfDroppingAndAdding) {
  // In the third case the rename has to come before the add, as "name" is still taken until then.
  // SQLite rebuilds the table there and copies only id and old_name, so the new column starts
  // empty. MySQL puts both changes in one statement, and its CHANGE COLUMN repeats the full type,
  // which is why the key column shows INT NOT NULL without declaring the key again. SQL Server
  // gets NVARCHAR(255) for TEXT.
  const std::vector<Case> cases = {
      {"a renamed column",
       design({column("id", "INT", true, "id"), column("label", "TEXT", false, "name")}),
       {{"ALTER TABLE `t` CHANGE COLUMN `name` `label` TEXT"},
        {"ALTER TABLE \"t\" RENAME COLUMN \"name\" TO \"label\""},
        {"ALTER TABLE `t` RENAME COLUMN `name` TO `label`"},
        {"EXEC sp_rename N'[dbo].[t].[name]', N'label', N'COLUMN'"}}},
      {"a renamed key column keeps its key",
       design({column("key_id", "INT", true, "id"), column("name", "TEXT", false, "name")}),
       {{"ALTER TABLE `t` CHANGE COLUMN `id` `key_id` INT NOT NULL"},
        {"ALTER TABLE \"t\" RENAME COLUMN \"id\" TO \"key_id\""},
        {"ALTER TABLE `t` RENAME COLUMN `id` TO `key_id`"},
        {"EXEC sp_rename N'[dbo].[t].[id]', N'key_id', N'COLUMN'"}}},
      {"a renamed column takes back the old name of another, which becomes new",
       design({column("id", "INT", true, "id"), column("old_name", "TEXT", false, "name"), column("name", "TEXT")}),
       {{"ALTER TABLE `t` CHANGE COLUMN `name` `old_name` TEXT, ADD COLUMN `name` TEXT"},
        {"ALTER TABLE \"t\" RENAME COLUMN \"name\" TO \"old_name\"", "ALTER TABLE \"t\" ADD COLUMN \"name\" TEXT"},
        {"ALTER TABLE `t` RENAME COLUMN `name` TO `old_name`",
         "CREATE TABLE `_t_new` (`id` INT NOT NULL, `old_name` TEXT, `name` TEXT, PRIMARY KEY (`id`))",
         "INSERT INTO `_t_new` (`id`, `old_name`) SELECT `id`, `old_name` FROM `t`", "DROP TABLE `t`",
         "ALTER TABLE `_t_new` RENAME TO `t`"},
        {"EXEC sp_rename N'[dbo].[t].[name]', N'old_name', N'COLUMN'", "ALTER TABLE [dbo].[t] ADD [name] NVARCHAR(255) NULL"}}},
      {"without loaded names a changed name is a new column",
       design({column("id", "INT", true), column("label", "TEXT")}),
       {{"ALTER TABLE `t` DROP COLUMN `name`, ADD COLUMN `label` TEXT"},
        {"ALTER TABLE \"t\" DROP COLUMN \"name\"", "ALTER TABLE \"t\" ADD COLUMN \"label\" TEXT"},
        {"CREATE TABLE `_t_new` (`id` INT NOT NULL, `label` TEXT, PRIMARY KEY (`id`))",
         "INSERT INTO `_t_new` (`id`) SELECT `id` FROM `t`", "DROP TABLE `t`", "ALTER TABLE `_t_new` RENAME TO `t`"},
        {"ALTER TABLE [dbo].[t] DROP COLUMN [name]", "ALTER TABLE [dbo].[t] ADD [label] NVARCHAR(255) NULL"}}},
  };
  for (const Case& c : cases) {
    for (size_t d = 0; d < dialects().size(); ++d) {
      // Compares whole lists, so an extra statement or another order fails too. The message names
      // the case and the dialect.
      EXPECT_EQ(dialects()[d].alter(kOld, c.next), c.expected[d]) << c.what << " / " << dialects()[d].name;
    }
  }
}

// SQLite cannot change a column's type in place, so the table is rebuilt. The rename runs first,
// which lets the INSERT use "label" on both sides. The old table is dropped before the last
// rename, because the new one takes over its name.
TEST(ColumnRename, RenameWithATypeChangeOnSqliteCopiesTheRowsUnderTheNewName) {
  TableDefinition next = design({column("id", "INT", true, "id"), column("label", "VARCHAR", false, "name")});
  // The length is kept as text and ends up in the type: VARCHAR with "40" becomes VARCHAR(40).
  next.columns[1].length = "40";
  EXPECT_EQ(db::sqlite::get_alter_table_sql(kOld, next),
            (Statements{"ALTER TABLE `t` RENAME COLUMN `name` TO `label`",
                        "CREATE TABLE `_t_new` (`id` INT NOT NULL, `label` VARCHAR(40), PRIMARY KEY (`id`))",
                        "INSERT INTO `_t_new` (`id`, `label`) SELECT `id`, `label` FROM `t`", "DROP TABLE `t`",
                        "ALTER TABLE `_t_new` RENAME TO `t`"}));
}

}  // namespace
}  // namespace kavrin
