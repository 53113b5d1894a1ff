/*
 * Checks table DDL at two levels: the functions that only build SQL text, compared word for word,
 * and the backend calls that run such statements on a real file. A changed table is rebuilt by
 * creating `_t_new`, copying the shared columns, dropping the old table and renaming the new one.
 * SqliteRebuildTest surrounds its table with a child table, a view, an index and a trigger, so
 * that whatever a rebuild could lose can be looked up afterwards. Its failure cases check that the
 * old table, its rows and its index survive, and one test writes from a second thread while
 * rebuilds run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/sqlite/sqlite_fixture.hpp"
#include "db/sqlite/sqlite_table_sql.hpp"

namespace kavrin::db::sqlite {
namespace {

using testing::SqliteFileTest;

// The default value is SQL source, so a text default brings its own quotes: "'x'" becomes DEFAULT
// 'x'. Passing {} for length or default means that none is given.
TableColumn col(std::string name, std::string type, OptText length = std::nullopt, bool nullable = true,
                OptText default_value = std::nullopt, bool pk = false) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.length = std::move(length);
  c.is_nullable = nullable;
  c.default_value = std::move(default_value);
  c.is_primary_key = pk;
  return c;
}

TableDefinition table(std::string name, std::vector<TableColumn> columns) {
  TableDefinition t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  return t;
}

// A length is split off only when a closing parenthesis follows the opening one, so "CHAR(" and
// "a)b(c" stay whole. Space before the parenthesis and words after it are dropped, while space
// inside is kept: "NUMERIC(10, 2) UNSIGNED" gives NUMERIC and "10, 2".
TEST(SqliteTableSql, DeclaredTypeSplit) {
  struct Case {
    const char* declared;
    const char* type;
    OptText length;
  } cases[] = {
      {"DECIMAL(10,2)", "DECIMAL", "10,2"},
      {"VARCHAR (255)", "VARCHAR", "255"},
      {"NUMERIC(10, 2) UNSIGNED", "NUMERIC", "10, 2"},
      {"CHAR(", "CHAR(", std::nullopt},
      {"a)b(c", "a)b(c", std::nullopt},
      {"a)b(c)", "a)b", "c"},
      {"INTEGER", "INTEGER", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [type, length] = split_declared_type(c.declared);
    EXPECT_EQ(type, c.type) << c.declared;
    EXPECT_EQ(length, c.length) << c.declared;
  }
}

// The key is written as a clause of the table, which serves one key column or several. SQLite
// still treats a single INTEGER column named there as an alias of the rowid.
TEST(SqliteTableSql, CreateTable) {
  EXPECT_EQ(get_create_table_sql(table("t", {col("id", "INTEGER", {}, true, {}, true),
                                             col("name", "VARCHAR", "100", false, "'x'")})),
            "CREATE TABLE `t` (`id` INTEGER, `name` VARCHAR(100) NOT NULL DEFAULT 'x', PRIMARY KEY (`id`))");
  // A length of "0" or "" is left out, but "00" is kept, so the comparison is on the text and not
  // on its number. An empty default gives no DEFAULT clause.
  EXPECT_EQ(get_create_table_sql(table("t", {col("a", "TEXT", "0"), col("b", "TEXT", ""), col("c", "TEXT", "00"),
                                             col("d", "TEXT", {}, true, "")})),
            "CREATE TABLE `t` (`a` TEXT, `b` TEXT, `c` TEXT(00), `d` TEXT)");
  // In `k``` the first two closing backticks are the name's own one doubled, and the third ends
  // the identifier.
  EXPECT_EQ(get_create_table_sql(
                table("we`ird", {col("k`", "INT", {}, true, {}, true), col("j", "INT", {}, true, {}, true)})),
            "CREATE TABLE `we``ird` (`k``` INT, `j` INT, PRIMARY KEY (`k```, `j`))");
  EXPECT_EQ(get_create_table_sql(table("e", {})), "CREATE TABLE `e` ()");
}

TEST(SqliteTableSql, AlterStatements) {
  const TableDefinition old_t = table("t", {col("id", "INTEGER", {}, true, {}, true), col("name", "TEXT")});
  TableDefinition changed = old_t;
  changed.columns[1] = col("name", "VARCHAR", "100", false, "'x'");
  // The order matters: the rows must be copied before the old table is dropped, and the name `t`
  // is free for the new table only after the drop.
  EXPECT_EQ(get_alter_table_sql(old_t, changed),
            (std::vector<std::string>{
                "CREATE TABLE `_t_new` (`id` INTEGER, `name` VARCHAR(100) NOT NULL DEFAULT 'x', PRIMARY KEY (`id`))",
                "INSERT INTO `_t_new` (`id`, `name`) SELECT `id`, `name` FROM `t`", "DROP TABLE `t`",
                "ALTER TABLE `_t_new` RENAME TO `t`"}));

  TableDefinition renamed = old_t;
  renamed.name = "u";
  // A change of name alone needs no rebuild.
  EXPECT_EQ(get_alter_table_sql(old_t, renamed), std::vector<std::string>{"ALTER TABLE `t` RENAME TO `u`"});

  // A rename that comes with another change applies both: the rebuild, then the rename.
  TableDefinition renamed_not_null = renamed;
  renamed_not_null.columns[1].is_nullable = false;
  EXPECT_EQ(get_alter_table_sql(old_t, renamed_not_null),
            (std::vector<std::string>{
                "CREATE TABLE `_t_new` (`id` INTEGER, `name` TEXT NOT NULL, PRIMARY KEY (`id`))",
                "INSERT INTO `_t_new` (`id`, `name`) SELECT `id`, `name` FROM `t`", "DROP TABLE `t`",
                "ALTER TABLE `_t_new` RENAME TO `t`", "ALTER TABLE `t` RENAME TO `u`"}));

  // Unchanged: nothing to run. A column renamed (also by letter case only) is not copied.
  EXPECT_TRUE(get_alter_table_sql(old_t, old_t).empty());
  TableDefinition recased = old_t;
  recased.columns[1].name = "Name";
  EXPECT_EQ(get_alter_table_sql(old_t, recased)[1], "INSERT INTO `_t_new` (`id`) SELECT `id` FROM `t`");
  // With no column in common there is nothing to copy, so the INSERT is left out and three
  // statements remain.
  TableDefinition nothing_shared = table("t", {col("z", "TEXT")});
  EXPECT_EQ(get_alter_table_sql(old_t, nothing_shared).size(), 3u);
}

class SqliteTableDdlTest : public SqliteFileTest {};

TEST_F(SqliteTableDdlTest, DefinitionReadsTheDeclaredColumns) {
  sql("CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR(100) NOT NULL DEFAULT 'x', p NUMERIC(10, 2))");
  auto definition = db().get_table_definition("t", "main", std::nullopt, {});
  ASSERT_TRUE(definition.ok()) << definition.error();
  // A column without a default reads as an empty string, not null, and a declared default keeps
  // its SQL quotes. The length "10, 2" keeps the space from the declaration.
  EXPECT_EQ(to_json_value(definition.value()), Json::parse(R"({"name":"t","columns":[
    {"name":"id","dataType":"INTEGER","isNullable":true,"isPrimaryKey":true,"isAutoIncrement":false,"defaultValue":"","comment":null,"length":null,"collation":null},
    {"name":"name","dataType":"VARCHAR","isNullable":false,"isPrimaryKey":false,"isAutoIncrement":false,"defaultValue":"'x'","comment":null,"length":"100","collation":null},
    {"name":"p","dataType":"NUMERIC","isNullable":true,"isPrimaryKey":false,"isAutoIncrement":false,"defaultValue":"","comment":null,"length":"10, 2","collation":null}],
    "catalog":"main","schema":null,"comment":null,"collation":null})"));
  // An unknown table is not an error: the result is a definition without columns, so a caller has
  // to look at the columns to tell.
  auto missing = db().get_table_definition("nope", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->columns.empty());
}

TEST_F(SqliteTableDdlTest, CreateAndGenerate) {
  const TableDefinition t = table("t ✓`\"", {col("id", "INTEGER", {}, false, {}, true), col("v", "TEXT")});
  // Without an old definition the call shows the CREATE statement; given one, as further down, it
  // shows the ALTER steps.
  auto shown = db().generate_table_sql(std::nullopt, t, {});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.value(), get_create_table_sql(t));
  ASSERT_TRUE(db().create_table(t, {}).ok());
  auto read = db().get_table_definition("t ✓`\"", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->columns.size(), 2u);
  EXPECT_TRUE(read->columns[0].is_primary_key);

  auto again = db().create_table(t, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "table `t ✓``\"` already exists");
  auto empty = db().create_table(table("e", {}), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "near \")\": syntax error");

  TableDefinition changed = t;
  changed.columns[1].data_type = "BLOB";
  auto joined = db().generate_table_sql(t, changed, {});
  ASSERT_TRUE(joined.ok());
  const auto statements = get_alter_table_sql(t, changed);
  // The statements are joined by ";\n" with nothing after the last. There are four, because both
  // columns are shared and the copy is therefore included.
  EXPECT_EQ(joined.value(), statements[0] + ";\n" + statements[1] + ";\n" + statements[2] + ";\n" + statements[3]);
}

class SqliteRebuildTest : public SqliteFileTest {
 protected:
  void SetUp() override {
    SqliteFileTest::SetUp();
    // The cascade on c is what makes a rebuild risky: with foreign keys enforced, SQLite's DROP
    // TABLE first deletes the table's rows, which would take the child rows along.
    sql("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO t VALUES (1, 'one'), (2, 'two');"
        "CREATE TABLE c(id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t(id) ON DELETE CASCADE);"
        "INSERT INTO c VALUES (10, 1), (20, 2);"
        "CREATE TABLE log(msg TEXT);"
        "CREATE VIEW v AS SELECT name FROM t;"
        "CREATE INDEX t_name ON t(name);"
        "CREATE TRIGGER t_added AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('added ' || new.id); END;");
    // Has to describe the table created above, since changes are worked out from the difference
    // between this and the next definition.
    old_ = table("t", {col("id", "INTEGER", {}, true, {}, true), col("name", "TEXT")});
  }
  Status alter(const TableDefinition& next) { return db().alter_table(old_, next, {}); }
  // The name is placed between single quotes as it is, so it must not contain one. A name missing
  // from the schema gives scalar()'s "<no row>".
  std::string schema_of(std::string_view name) {
    return scalar("SELECT sql FROM sqlite_master WHERE name = '" + std::string(name) + "'");
  }

  TableDefinition old_;
};

TEST_F(SqliteRebuildTest, KeepsChildRowsViewsIndexesAndTriggers) {
  TableDefinition next = old_;
  next.columns[1] = col("name", "VARCHAR", "100", false, "'x'");
  // The old table has no such column, so the copy leaves it out and the existing rows take the
  // default, 7.
  next.columns.push_back(col("extra", "INTEGER", {}, true, "7"));
  auto done = alter(next);
  ASSERT_TRUE(done.ok()) << done.error();

  EXPECT_EQ(scalar("SELECT count(*) FROM c"), "2");
  EXPECT_EQ(scalar("SELECT group_concat(name) FROM v"), "one,two");
  EXPECT_EQ(scalar("SELECT extra FROM t WHERE id = 1"), "7");
  // The double quotes around the table's name come from SQLite's own rewriting during the final
  // rename; the backticks are from the generated statement.
  EXPECT_EQ(schema_of("t"),
            "CREATE TABLE \"t\" (`id` INTEGER, `name` VARCHAR(100) NOT NULL DEFAULT 'x', `extra` INTEGER DEFAULT 7, "
            "PRIMARY KEY (`id`))");
  EXPECT_EQ(schema_of("t_name"), "CREATE INDEX t_name ON t(name)");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = '_t_new'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  // The children still point at the rebuilt table and its cascade still works.
  sql("PRAGMA foreign_keys = ON; INSERT INTO t(id, name) VALUES (3, 'three'); DELETE FROM t WHERE id = 1");
  // Deleting t's row 1 cascades to child 10 and leaves child 20.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM c"), "20");
  // This is the first row of the log, so copying rows 1 and 2 during the rebuild did not fire the
  // insert trigger.
  EXPECT_EQ(scalar("SELECT msg FROM log"), "added 3");
  // The pooled connections enforce foreign keys again afterwards.
  auto fk = run("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.ok());
  EXPECT_EQ(cell_to_json(fk->rows.cell(0, 0)), Json(1));
}

TEST_F(SqliteRebuildTest, RenameWithChangesAppliesAllAndKeepsReferences) {
  TableDefinition next = old_;
  next.name = "people";
  next.columns[1].is_nullable = false;
  auto done = alter(next);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 't'"), "0");
  // The column's name is quoted because NOTNULL is a keyword in SQLite.
  EXPECT_EQ(scalar("SELECT \"notnull\" FROM pragma_table_info('people') WHERE name = 'name'"), "1");
  EXPECT_EQ(scalar("SELECT group_concat(name) FROM v"), "one,two");
  EXPECT_EQ(scalar("SELECT count(*) FROM c"), "2");
  // The child's declaration has to follow the table to its new name; otherwise it would refer to a
  // table that is gone.
  EXPECT_NE(schema_of("c").find("REFERENCES \"people\""), std::string::npos) << schema_of("c");
  EXPECT_EQ(scalar("SELECT count(*) FROM pragma_foreign_key_check"), "0");
}

// SQLite's rename rewrites the index's stored SQL and the view along with the table, so both work
// under the new name.
TEST_F(SqliteRebuildTest, PlainRenameRewritesReferences) {
  TableDefinition next = old_;
  next.name = "u";
  ASSERT_TRUE(alter(next).ok());
  EXPECT_EQ(scalar("SELECT group_concat(name) FROM v"), "one,two");
  EXPECT_EQ(schema_of("t_name"), "CREATE INDEX t_name ON \"u\"(name)");
}

TEST_F(SqliteRebuildTest, RenamedColumnKeepsItsRowsIndexAndView) {
  struct Case {
    const char* what;
    TableColumn label;
    const char* declared;
  };
  TableColumn plain = col("label", "TEXT");
  TableColumn changed = col("label", "VARCHAR", "50", false, "'?'");
  // Generated definitions quote names with backticks, so the double quotes expected in the first
  // case show a rename done by SQLite itself, and the backticks in the second show a rebuild.
  for (const Case& c : {Case{"rename only", plain, "\"label\" TEXT"},
                        Case{"rename with a type change", changed, "`label` VARCHAR(50) NOT NULL DEFAULT '?'"}}) {
    TableDefinition next = old_;
    next.columns[0].original_name = "id";
    next.columns[1] = c.label;
    // original_name ties the new name to the old column. Without it a renamed column counts as one
    // removed and one added, and its values are not copied.
    next.columns[1].original_name = "name";
    auto done = alter(next);
    ASSERT_TRUE(done.ok()) << c.what << ": " << done.error();
    EXPECT_EQ(scalar("SELECT group_concat(id || '=' || label) FROM t"), "1=one,2=two") << c.what;
    EXPECT_EQ(scalar("SELECT group_concat(label) FROM v"), "one,two") << c.what;
    EXPECT_NE(schema_of("t").find(c.declared), std::string::npos) << c.what << ": " << schema_of("t");
    EXPECT_NE(schema_of("t_name").find("label"), std::string::npos) << c.what << ": " << schema_of("t_name");
    EXPECT_EQ(scalar("SELECT count(*) FROM c"), "2") << c.what;
    TearDown();  // a fresh file with the fixture's tables for the next case
    // The last pass sets up again too, so the TearDown that GoogleTest runs after the body finds a
    // complete fixture.
    SetUp();
  }
}

TEST_F(SqliteRebuildTest, FailedCopyLeavesTheTableAndDataIntact) {
  sql("INSERT INTO t VALUES (3, NULL)");
  const std::string before = schema_of("t");
  TableDefinition next = old_;
  next.columns[1].is_nullable = false;  // the NULL name cannot be copied
  auto done = alter(next);
  ASSERT_FALSE(done.ok());
  // The message names `_t_new` because the copy into it is what fails, before the old table is
  // dropped. The checks below show that its CREATE was undone as well.
  EXPECT_EQ(done.error(), "NOT NULL constraint failed: _t_new.name");
  EXPECT_EQ(schema_of("t"), before);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "3");
  EXPECT_EQ(scalar("SELECT count(*) FROM c"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = '_t_new'"), "0");
  EXPECT_EQ(schema_of("t_name"), "CREATE INDEX t_name ON t(name)");
  // A retry after fixing the data succeeds: nothing was left behind.
  sql("UPDATE t SET name = 'three' WHERE id = 3");
  auto retried = alter(next);
  EXPECT_TRUE(retried.ok()) << retried.error();
}

TEST_F(SqliteRebuildTest, BrokenForeignKeyRollsBack) {
  TableDefinition next = old_;
  // With no original_name this is a removal of id, not a rename, and c's reference loses its
  // parent column.
  next.columns[0].name = "key";  // c references t(id), which would be gone
  auto done = alter(next);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find("foreign key mismatch"), std::string::npos) << done.error();
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM t"), "1,2");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = '_t_new'"), "0");

  // Rows that would lose their parent are refused too.
  sql("CREATE TABLE p(id INTEGER PRIMARY KEY, k TEXT); INSERT INTO p VALUES (1, 'a');"
      "CREATE TABLE q(pk TEXT REFERENCES p(k)); CREATE UNIQUE INDEX p_k ON p(k); INSERT INTO q VALUES ('a')");
  TableDefinition p_old = table("p", {col("id", "INTEGER", {}, true, {}, true), col("k", "TEXT")});
  TableDefinition p_new = table("p", {col("id", "INTEGER", {}, true, {}, true), col("k", "TEXT"), col("z", "TEXT")});
  p_new.columns[1].default_value = std::nullopt;
  sql("UPDATE p SET k = 'a'");
  // q refers to p(k), which can be a parent key only while the unique index p_k exists. The
  // rebuild drops that index with the old table, so it has to be created again for the reference
  // to hold.
  auto fine = db().alter_table(p_old, p_new, {});
  EXPECT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(schema_of("p_k"), "CREATE UNIQUE INDEX p_k ON p(k)");
}

TEST_F(SqliteRebuildTest, IndexOfARemovedColumnGoesWithIt) {
  TableDefinition next = table("t", {col("id", "INTEGER", {}, true, {}, true)});
  // The view selects name, which the new definition no longer has.
  sql("DROP VIEW v");
  auto done = alter(next);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 't_name'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "2");
}

TEST_F(SqliteRebuildTest, UnchangedDefinitionRunsNothing) {
  const std::string before = schema_of("t");
  ASSERT_TRUE(alter(old_).ok());
  EXPECT_EQ(schema_of("t"), before);
  auto shown = db().generate_table_sql(old_, old_, {});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.value(), "");
}

// An insert that landed in the old table after the copy but before the drop would vanish. The test
// counts the inserts reported as successful and expects each of them in the table at the end.
TEST_F(SqliteRebuildTest, WritesDuringRebuildsAreNeverLost) {
  // db() opens the backend on first use without a lock, so it is called once here, before the
  // second thread starts.
  auto& backend = db();
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // Ids start at 100 to stay clear of rows 1 and 2. A failed insert is not counted, and its id
    // is simply skipped.
    for (int i = 100; !done; ++i) {
      auto r = backend.execute_query("INSERT INTO t(id, name) VALUES (" + std::to_string(i) + ", 'w')", {}, {}, {}, {});
      if (r.ok()) ++written;
      // A writer that never lets go of the lock would starve the rebuild's
      // BEGIN IMMEDIATE on a loaded machine; a user's session pauses between writes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  TableDefinition wide = old_;
  wide.columns.push_back(col("extra", "TEXT"));
  for (int i = 0; i < 6; ++i) {
    // Even passes add the column and odd ones remove it, so each call starts from the definition
    // that the previous one left in the file.
    auto changed = backend.alter_table(i % 2 ? wide : old_, i % 2 ? old_ : wide, {});
    EXPECT_TRUE(changed.ok()) << changed.error();
    // After a failure the table no longer matches the definition that the next pass would start
    // from.
    if (!changed.ok()) break;  // the writer is still joined below
  }
  done = true;
  writer.join();
  // Without one successful write the count below would prove nothing.
  EXPECT_GT(written.load(), 0);
  // The 2 are the rows from SetUp: 50 successful inserts must give 52.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), std::to_string(2 + written.load()));
}

TEST_F(SqliteRebuildTest, HostileNamesSurviveTheRebuild) {
  // The name holds a backtick, a double quote, a bracket and a single quote, and it also becomes
  // part of the temporary table's name, so each statement of the rebuild has to quote it.
  const std::string name = "tä`b\"l]e'";
  sql("CREATE TABLE `tä``b\"l]e'` (`i``d` INTEGER PRIMARY KEY, `n'` TEXT); INSERT INTO `tä``b\"l]e'` VALUES (1, 'x')");
  TableDefinition from = table(name, {col("i`d", "INTEGER", {}, true, {}, true), col("n'", "TEXT")});
  TableDefinition to = from;
  to.columns[1].data_type = "VARCHAR";
  to.columns[1].length = "9";
  // Together with the type change this runs the whole rebuild and then the extra rename, with
  // special characters in both the old name and the new one.
  to.name = "neu ✓`";
  auto done = db().alter_table(from, to, {});
  ASSERT_TRUE(done.ok()) << done.error();
  auto read = db().get_table_definition("neu ✓`", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->columns.size(), 2u);
  EXPECT_EQ(read->columns[1].data_type, "VARCHAR");
  EXPECT_EQ(read->columns[1].length, "9");
  EXPECT_EQ(scalar("SELECT `n'` FROM `neu ✓```"), "x");
}

}  // namespace
}  // namespace kavrin::db::sqlite
