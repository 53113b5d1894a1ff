// Row edits, table DDL, view and routine sources, definitions and indexes
// against the real server.

#include <gtest/gtest.h>

#include "db/edit_values.hpp"
#include "db/mysql/backend.hpp"
#include "mysql_fixture.hpp"
#include "support/db_cli.hpp"

namespace kavrin::mysql::testing {
namespace {

using Strings = std::vector<std::string>;

// The tests change data through the backend and read the outcome through the separate admin_
// connection, so a wrong database or a value lost on the way cannot hide behind the backend's own
// answer.
class MySqlEdits : public MySqlServerTest {
 protected:
  // Returns the rows as arrays of text without column names: a number 1 comes back as "1" and SQL
  // NULL as JSON null. A failed query records a test failure and gives an empty array, so the
  // caller's comparison fails as well.
  Json select(const std::string& sql) {
    auto r = admin_->query(sql);
    EXPECT_TRUE(r.ok()) << r.error();
    Json rows = Json::array();
    if (!r.ok()) return rows;
    for (const auto& row : r->rows) {
      Json j = Json::array();
      for (const auto& v : row) j.push_back(v ? Json(*v) : Json(nullptr));
      rows.push_back(j);
    }
    return rows;
  }

  // Leaves every pooled connection of `db` in another database, as earlier statements of other tabs do.
  void leave_connections_elsewhere(MySqlDatabase& db) {
    // The "mysql" database exists on any server. An operation that ignored its own catalog
    // argument could then act there instead of in db_. The results are dropped, since these
    // statements only set the scene.
    for (int i = 0; i < 4; ++i) (void)db.execute_query("SELECT 1", std::nullopt, std::string("mysql"), std::nullopt, {});
  }
};

TEST_F(MySqlEdits, InsertThenUpdateWithApostropheAndNull) {
  exec("CREATE TABLE " + quote(db_) + ".t2 (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), note VARCHAR(20))");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  // The id is left out, so the server assigns 1, which the updates below use as their key. A JSON
  // null must become the keyword NULL and not the text 'null'.
  auto inserted = db->insert_row("t2", {{"name", Json("O'Brien")}, {"note", Json(nullptr)}}, db_, std::nullopt, {});
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  EXPECT_EQ(inserted->affected_rows, 1u);
  // The reported query shows the values as literals: the apostrophe in O'Brien is doubled, and the
  // table is qualified because a database was passed.
  EXPECT_EQ(inserted->query, "INSERT INTO " + quote(db_) + ".`t2` (`name`, `note`) VALUES ('O''Brien', NULL)");
  EXPECT_EQ(select("SELECT id, name, note FROM " + quote(db_) + ".t2").dump(), R"([["1","O'Brien",null]])");

  auto updated = db->update_row("t2", {{"id", Json(1)}}, "note", Json("it's"), db_, std::nullopt, {});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->affected_rows, 1u);
  // The numeric key 1 is written as '1'; the server converts it when it compares it with the INT
  // column.
  EXPECT_EQ(updated->query, "UPDATE " + quote(db_) + ".`t2` SET `note` = 'it''s' WHERE `id` = '1'");
  auto nulled = db->update_row("t2", {{"id", Json(1)}}, "name", Json(nullptr), db_, std::nullopt, {});
  ASSERT_TRUE(nulled.ok()) << nulled.error();
  EXPECT_EQ(nulled->query, "UPDATE " + quote(db_) + ".`t2` SET `name` = NULL WHERE `id` = '1'");
  EXPECT_EQ(select("SELECT id, name, note FROM " + quote(db_) + ".t2").dump(), R"([["1",null,"it's"]])");
}

// MariaDB keeps JSON as text and compares documents with a function that
// answers NULL for a stored NULL: a document typed into a NULL cell is stored,
// an unchanged one keeps its stored text, NULL clears it, and a JSON key
// matches a stored document only, never a NULL.
TEST_F(MySqlEdits, JsonCellFromNullToADocumentAndBack) {
  const std::string t = quote(db_) + ".j";
  exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, doc JSON, note VARCHAR(10))");
  exec("INSERT INTO " + t + " VALUES (1, NULL, NULL), (2, NULL, NULL)");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  // Reads through the command line client, so the exact stored text is seen, spaces included. Tabs
  // part the columns, a newline ends each row, and IFNULL turns NULL into a visible word.
  auto stored = [&] {
    return kavrin::testing::mariadb_cli(settings_.host, settings_.port, settings_.user, settings_.password.value_or(""),
                                        "SELECT id, IFNULL(doc, 'NULL'), IFNULL(note, 'NULL') FROM " + t +
                                            " ORDER BY id");
  };
  // Edits row 1 each time. Row 2 stays NULL throughout and would show an update that reached too
  // far. One affected row is expected even when the document does not change, so the count stands
  // for matched rows.
  auto set_doc = [&](Json value) {
    auto done = db->update_row("j", {{"id", Json(1)}}, "doc", std::move(value), std::nullopt, std::nullopt, {});
    EXPECT_TRUE(done.ok()) << done.error();
    // EXPECT_TRUE does not leave the lambda, so the value is read only after this check.
    if (done.ok()) {
      EXPECT_EQ(done->affected_rows, 1u);
    }
  };

  // The parsed document is written back in compact form: {"a": 1} is stored as {"a":1}.
  set_doc(Json::parse(R"({"a": 1})"));
  EXPECT_EQ(stored(), "1\t{\"a\":1}\tNULL\n2\tNULL\tNULL\n");
  // Puts oddly spaced text in the cell behind the backend's back. The next edit sends an equal
  // document, and the spaces must survive it.
  exec("UPDATE " + t + " SET doc = '{ \"a\" :  1 }' WHERE id = 1");
  set_doc(Json::parse(R"({"a": 1})"));
  EXPECT_EQ(stored(), "1\t{ \"a\" :  1 }\tNULL\n2\tNULL\tNULL\n");
  // A document that really differs replaces the text, so the odd spacing goes with it.
  set_doc(Json::parse(R"({"a": 2})"));
  EXPECT_EQ(stored(), "1\t{\"a\":2}\tNULL\n2\tNULL\tNULL\n");
  set_doc(Json(nullptr));
  EXPECT_EQ(stored(), "1\tNULL\tNULL\n2\tNULL\tNULL\n");

  // Stored with a space after the colon, while the keys below are sent without one: a match
  // therefore needs a comparison of documents, not of text.
  exec("UPDATE " + t + " SET doc = '{\"a\": 1}' WHERE id = 1");
  // Row 2 has the right id but a NULL document, so the two keys together match nothing. That is
  // reported as an error and not as a success with zero rows.
  auto by_doc = db->update_row("j", {{"id", Json(2)}, {"doc", Json::parse(R"({"a":1})")}}, "note", Json("x"),
                               std::nullopt, std::nullopt, {});
  ASSERT_FALSE(by_doc.ok()) << "a JSON key matched a NULL";
  EXPECT_EQ(by_doc.error(), kEditMatchedNoRow);
  auto matched = db->update_row("j", {{"id", Json(1)}, {"doc", Json::parse(R"({"a":1})")}}, "note", Json("y"),
                                std::nullopt, std::nullopt, {});
  ASSERT_TRUE(matched.ok()) << matched.error();
  EXPECT_EQ(stored(), "1\t{\"a\": 1}\ty\n2\tNULL\tNULL\n");
}

TEST_F(MySqlEdits, KeysInByteOrderAndNoUpdateWithoutKeys) {
  exec("CREATE TABLE " + quote(db_) + ".k (a INT, b INT, v INT, PRIMARY KEY (a, b))");
  // The key pairs mirror each other, (2,1) and (1,2), so mixing up a and b would change the other
  // row.
  exec("INSERT INTO " + quote(db_) + ".k VALUES (2, 1, 0), (1, 2, 0)");
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  // The keys are given as b, a and come out as a, b in the WHERE clause, so the text does not
  // depend on the caller's order. No database is passed, so the table name stays unqualified and
  // resolves in db_.
  auto updated = db->update_row("k", {{"b", Json(1)}, {"a", Json(2)}}, "v", Json(9), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->query, "UPDATE `k` SET `v` = '9' WHERE `a` = '2' AND `b` = '1'");
  EXPECT_EQ(updated->affected_rows, 1u);
  // An update without keys would have no WHERE clause and reach the whole table, so it has to
  // fail. The select below confirms it: (1,2) still holds 0.
  auto keyless = db->update_row("k", {}, "v", Json(1), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(select("SELECT a, b, v FROM " + quote(db_) + ".k ORDER BY a").dump(),
            R"([["1","2","0"],["2","1","9"]])");
  // An insert without values is still sent, and the refusal is the server's own: a and b are NOT
  // NULL as parts of the key.
  auto empty = db->insert_row("k", {}, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(empty.ok());  // the key has no default
  EXPECT_NE(empty.error().find("doesn't have a default value"), std::string::npos) << empty.error();
}

TEST_F(MySqlEdits, HostileNamesThroughInsertUpdateCreateAlterAndViewSave) {
  // Backtick, apostrophe, space and a two-byte UTF-8 letter. The column name below adds a double
  // quote.
  const std::string table = "ta`b'le \xC3\xA9";
  const std::string column = "co`l\"n 'x";
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  leave_connections_elsewhere(*db);
  TableDefinition d;
  d.name = table;
  d.catalog = db_;
  d.columns.push_back(TableColumn{"id", "int", false, true, false});
  // The apostrophe in "it's" has to be escaped in the generated CREATE TABLE too, not just in row
  // edits.
  d.columns.push_back(TableColumn{column, "varchar", true, false, false, std::nullopt, std::string("it's"),
                                  std::string("20")});
  ASSERT_TRUE(db->create_table(d, {}).ok());

  // The value starts with a quote that would end its literal; properly escaped, it is stored as
  // plain text.
  auto inserted = db->insert_row(table, {{"id", Json(1)}, {column, Json("'; DROP TABLE x; --")}}, db_, std::nullopt, {});
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  auto updated = db->update_row(table, {{"id", Json(1)}}, column, Json("v`'\""), db_, std::nullopt, {});
  ASSERT_TRUE(updated.ok()) << updated.error();
  // Inside a string literal the apostrophe alone is doubled; the backtick and the double quote
  // stay as they are. In the identifiers it is the backtick that quote has to deal with.
  EXPECT_EQ(updated->query, "UPDATE " + quote(db_) + "." + quote(table) + " SET " + quote(column) +
                                " = 'v`''\"' WHERE `id` = '1'");

  // Differs from d by one added column, so the ALTER has to quote the hostile table name and a new
  // hostile column name.
  TableDefinition altered = d;
  altered.columns.push_back(TableColumn{"n\xC3\xBC`m", "int", true, false, false});
  auto alter = db->alter_table(d, altered, {});
  ASSERT_TRUE(alter.ok()) << alter.error();

  // The view's text names its table without a database, so the save must run in db_ for the name
  // to resolve.
  ViewDefinition view{"vi`ew", "CREATE VIEW " + quote("vi`ew") + " AS SELECT " + quote(column) + " FROM " + quote(table),
                      db_, std::nullopt};
  auto saved = db->save_view(view, {});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(select("SELECT * FROM " + quote(db_) + "." + quote("vi`ew")).dump(), R"([["v`'\""]])");
  // One hit on the name with a single backtick shows that the doubling was undone by the server
  // and not stored.
  EXPECT_EQ(select("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" + db_ +
                   "' AND COLUMN_NAME = 'n\xC3\xBC`m'")
                .dump(),
            R"([["1"]])");
}

TEST_F(MySqlEdits, DefinitionRoundTripAndOneChangedColumn) {
  // The columns cover the forms a length can take: display width, size, precision with scale,
  // fractional seconds, none at all and a member list.
  exec("CREATE TABLE " + quote(db_) +
       ".d (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255), price DECIMAL(10,2), "
       "q DECIMAL(10,0), ts DATETIME(6), j DATE, e ENUM('s','m','l') DEFAULT 's', note VARCHAR(10) COMMENT 'x')");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto def = db->get_table_definition("d", db_, std::nullopt, {});
  ASSERT_TRUE(def.ok()) << def.error();
  Strings lengths, types;
  for (const auto& c : def->columns) {
    // A column without a length shows as "-", so the list keeps one entry per column and its
    // positions match those of the types.
    lengths.push_back(c.length.value_or("-"));
    types.push_back(c.data_type);
  }
  // The lengths are those of the server's own type text (decimal(10,0) keeps its scale).
  EXPECT_EQ(lengths, (Strings{"10", "255", "10,2", "10,0", "6", "-", "'s','m','l'", "10"}));
  // The length is cut out of the type text while the attribute stays: int(10) unsigned becomes
  // "int unsigned" with length "10".
  EXPECT_EQ(types, (Strings{"int unsigned", "varchar", "decimal", "decimal", "datetime", "date", "enum", "varchar"}));
  EXPECT_TRUE(def->columns[0].is_auto_increment);
  EXPECT_TRUE(def->columns[0].is_primary_key);
  EXPECT_FALSE(def->columns[0].is_nullable);
  EXPECT_TRUE(def->columns[1].is_nullable);
  EXPECT_TRUE(!def->columns[1].default_value || *def->columns[1].default_value == "NULL");  // MariaDB writes NULL
  EXPECT_EQ(def->columns[7].comment, "x");
  // A table without a comment gives an absent value, not an empty string.
  EXPECT_FALSE(def->comment);
  EXPECT_EQ(def->catalog, db_);
  EXPECT_FALSE(def->schema);
  // The collation comes from the server's defaults, so the test asks for some value and names
  // none.
  EXPECT_TRUE(def->collation && !def->collation->empty());

  // Equal definitions give an empty statement, and alter_table treats having nothing to do as
  // success.
  auto nothing = db->generate_table_sql(*def, *def, {});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, "");
  EXPECT_TRUE(db->alter_table(*def, *def, {}).ok());

  // Changing only comments keeps UNSIGNED, AUTO_INCREMENT and the ENUM members.
  TableDefinition changed = *def;
  // Index 0 is id and index 6 is e, the two columns where a lost attribute would do harm.
  changed.columns[0].comment = "key";
  changed.columns[6].comment = "size";
  auto sql = db->generate_table_sql(*def, changed, {});
  ASSERT_TRUE(sql.ok());
  // MODIFY COLUMN restates a column in full: whatever is left out is dropped from it. So UNSIGNED,
  // NOT NULL, AUTO_INCREMENT, the members and the default must be repeated for a mere comment. The
  // primary key is a matter of the table and is not restated. The six unchanged columns do not
  // appear.
  EXPECT_EQ(*sql,
            "ALTER TABLE `d` MODIFY COLUMN `id` int(10) unsigned NOT NULL AUTO_INCREMENT COMMENT 'key', "
            "MODIFY COLUMN `e` enum('s','m','l') DEFAULT 's' COMMENT 'size'");
  // The ALTER text names `d` without a database, so alter_table has to switch to the definition's
  // catalog itself.
  leave_connections_elsewhere(*db);
  auto applied = db->alter_table(*def, changed, {});
  ASSERT_TRUE(applied.ok()) << applied.error();
  // The expected text uses the raw string delimiter j, because the enum type followed by its
  // closing quote contains the sequence that would end a plain raw string.
  EXPECT_EQ(select("SELECT COLUMN_TYPE, COLUMN_COMMENT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" + db_ +
                   "' AND TABLE_NAME = 'd' AND COLUMN_NAME IN ('id', 'e') ORDER BY ORDINAL_POSITION")
                .dump(),
            R"j([["int(10) unsigned","key"],["enum('s','m','l')","size"]])j");

  // An unknown table is not an error: the answer is a definition without columns that repeats the
  // name and catalog asked for.
  auto missing = db->get_table_definition("nope", db_, std::nullopt, {});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(to_json_compact(*missing),
            R"({"name":"nope","columns":[],"catalog":")" + db_ + R"(","schema":null,"comment":null,"collation":null})");
}

TEST_F(MySqlEdits, RenamedColumnsKeepTheirRowsAndTheKey) {
  exec("CREATE TABLE " + quote(db_) + ".r (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), qty INT)");
  exec("INSERT INTO " + quote(db_) + ".r (name, qty) VALUES ('one', 5), ('two', 7)");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto def = db->get_table_definition("r", db_, std::nullopt, {});
  ASSERT_TRUE(def.ok()) << def.error();
  TableDefinition next = *def;
  // original_name ties each column to the one it came from. With it a new name is a rename that
  // keeps the data, and not a dropped column beside an added one.
  for (auto& c : next.columns) c.original_name = c.name;
  next.columns[0].name = "rid";       // the auto-increment key renamed
  next.columns[1].name = "label";     // renamed only
  next.columns[2].name = "amount";    // renamed and widened
  next.columns[2].data_type = "bigint";
  // The length read from the server is the display width of the old int; without the reset it
  // would be carried over to bigint.
  next.columns[2].length.reset();
  auto altered = db->alter_table(*def, next, {});
  ASSERT_TRUE(altered.ok()) << altered.error();
  // The values under the new names are the old ones, so no column was dropped and added again.
  EXPECT_EQ(select("SELECT rid, label, amount FROM " + quote(db_) + ".r ORDER BY rid").dump(),
            R"([["1","one","5"],["2","two","7"]])");
  // The renamed key must still be the primary key with auto_increment, and amount must have the
  // new type.
  EXPECT_EQ(select("SELECT COLUMN_NAME, COLUMN_KEY, EXTRA, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                   db_ + "' AND TABLE_NAME = 'r' ORDER BY ORDINAL_POSITION")
                .dump(),
            R"([["rid","PRI","auto_increment","int"],["label","","","varchar"],["amount","","","bigint"]])");
}

TEST_F(MySqlEdits, CreateActsOnTheNamedDatabaseAndARefusedAlterChangesNothing) {
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  leave_connections_elsewhere(*db);
  TableDefinition p;
  p.name = "p";
  p.catalog = db_;
  // The last flag makes id auto-increment, so the create statement has to declare the key along
  // with the column.
  p.columns.push_back(TableColumn{"id", "int", false, true, true});
  ASSERT_TRUE(db->create_table(p, {}).ok());
  // Asks the server where the table ended up: a create that ran in the connection's former
  // database would count 0 here.
  EXPECT_EQ(select("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_ +
                   "' AND TABLE_NAME = 'p'")
                .dump(),
            R"([["1"]])");

  // Three changes at once: a rename to p3, a column with an unknown type, and a valid column after
  // it. The bad one stands in the middle, so changes on either side of it would show if they were
  // applied singly.
  TableDefinition bad = p;
  bad.name = "p3";
  bad.columns.push_back(TableColumn{"x", "nosuchtype", true, false, false});
  bad.columns.push_back(TableColumn{"y", "int", true, false, false});
  auto failed = db->alter_table(p, bad, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("nosuchtype"), std::string::npos) << failed.error();
  // One statement, refused whole: not even the rename ran.
  EXPECT_EQ(select("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_ + "'").dump(),
            R"([["p"]])");
  // One column in the whole database means that neither x nor y was added to p.
  EXPECT_EQ(select("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" + db_ + "'").dump(),
            R"([["1"]])");

  // An AUTO_INCREMENT key added to a keyless table is one valid statement.
  exec("CREATE TABLE " + quote(db_) + ".nokey (name VARCHAR(5))");
  auto nokey = db->get_table_definition("nokey", db_, std::nullopt, {});
  ASSERT_TRUE(nokey.ok());
  TableDefinition with_id = *nokey;
  // The server accepts an AUTO_INCREMENT column only as part of a key, so column and key have to
  // be added together; the column first and the key in a second statement would be refused.
  with_id.columns.insert(with_id.columns.begin(), TableColumn{"id", "int", false, true, true});
  auto added = db->alter_table(*nokey, with_id, {});
  EXPECT_TRUE(added.ok()) << added.error();
}

TEST_F(MySqlEdits, ViewRoundTripAndFailedSaveKeepsTheOldView) {
  exec("CREATE VIEW " + quote(db_) + ".v AS SELECT 1 AS x");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto view = db->get_view_definition("v", db_, std::nullopt, {});
  ASSERT_TRUE(view.ok()) << view.error();
  // The server returns its own rewriting of the view: select in lower case and names in backticks.
  // The view's name comes without the database, so the text can be run again elsewhere.
  EXPECT_NE(view->definition.find("VIEW `v` AS select 1 AS `x`"), std::string::npos) << view->definition;
  EXPECT_EQ(view->catalog, db_);

  leave_connections_elsewhere(*db);
  // The statement is a lower-case "create view" without OR REPLACE, and v already exists, so the
  // save has to replace the old view by itself. The unqualified v must again resolve in db_.
  auto saved = db->save_view({"v", "create view v as select 2 as x", db_, std::nullopt}, {});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(select("SELECT x FROM " + quote(db_) + ".v").dump(), R"([["2"]])");

  // SELEC is a deliberate typo. The server's message is passed on behind a fixed prefix.
  auto broken = db->save_view({"v", "CREATE VIEW v AS SELEC 3", db_, std::nullopt}, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("Failed to save view: You have an error in your SQL syntax"))
      << broken.error();
  // Still 2, the value of the last good save: the old view was not lost to the failed one.
  EXPECT_EQ(select("SELECT x FROM " + quote(db_) + ".v").dump(), R"([["2"]])");

  // A missing view is an error, unlike a missing table, which gives an empty definition.
  auto missing = db->get_view_definition("nope", db_, std::nullopt, {});
  ASSERT_FALSE(missing.ok());
}

TEST_F(MySqlEdits, RoutineRoundTripAndRestoreAfterAFailedSave) {
  exec("CREATE PROCEDURE " + quote(db_) + ".sp() SELECT 1 AS one");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto routine = db->get_routine_definition("sp", "PROCEDURE", db_, std::nullopt, {});
  ASSERT_TRUE(routine.ok()) << routine.error();
  EXPECT_EQ(routine->routine_type, "PROCEDURE");
  // The text starts the body on a new line after the parameter list, and the routine's name
  // carries no database.
  EXPECT_NE(routine->definition.find("PROCEDURE `sp`()\nSELECT 1 AS one"), std::string::npos) << routine->definition;

  leave_connections_elsewhere(*db);
  // The type is given in lower case here and in upper case below; both are accepted.
  auto saved = db->save_routine({"sp", "procedure", "CREATE PROCEDURE sp() SELECT 2 AS two", db_, std::nullopt}, {});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Calling the routine, and not just reading its text, shows that it was created in db_ in a form
  // that runs.
  auto called = db->execute_query("CALL sp()", std::nullopt, db_, std::nullopt, {});
  ASSERT_TRUE(called.ok()) << called.error();

  auto broken = db->save_routine({"sp", "PROCEDURE", "CREATE PROCEDURE sp() SELEC 1", db_, std::nullopt}, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("Failed to create routine: You have an error")) << broken.error();
  // The suffix tells the user that the failed create did not cost them the routine; the call and
  // the lookup below hold it to that.
  EXPECT_TRUE(broken.error().ends_with(". The original routine was restored.")) << broken.error();
  auto still = db->execute_query("CALL sp()", std::nullopt, db_, std::nullopt, {});
  ASSERT_TRUE(still.ok()) << still.error();
  auto after = db->get_routine_definition("sp", "PROCEDURE", db_, std::nullopt, {});
  ASSERT_TRUE(after.ok());
  // The restored body is that of the last good save, "two", and not the "one" the test started
  // with.
  EXPECT_NE(after->definition.find("SELECT 2 AS two"), std::string::npos);

  exec("CREATE FUNCTION " + quote(db_) + ".fn() RETURNS INT RETURN 4");
  auto fn = db->get_routine_definition("fn", "function", db_, std::nullopt, {});
  ASSERT_TRUE(fn.ok()) << fn.error();
  EXPECT_NE(fn->definition.find("RETURN 4"), std::string::npos);

  // nr never existed, so there is nothing to put back, and the message says so in place of the
  // restore notice.
  auto fresh = db->save_routine({"nr", "FUNCTION", "CREATE FUNCTION nr() RETURNS INT RETRN 1", db_, std::nullopt}, {});
  ASSERT_FALSE(fresh.ok());
  EXPECT_TRUE(fresh.error().starts_with("Failed to create routine and no backup was available: ")) << fresh.error();
}

TEST_F(MySqlEdits, IndexesAndForeignKeys) {
  // The mixed case of the names shows the order of the listing: by bytes, capitals come first, so
  // Alpha, PRIMARY, idx_b.
  exec("CREATE TABLE " + quote(db_) + ".ix (id INT PRIMARY KEY, a INT, b INT, UNIQUE KEY Alpha (a,b), KEY idx_b (b))");
  // The foreign key spans two columns and points at the pair covered by Alpha, so the test can see
  // that both column lists keep their order and stay paired: x with a, y with b.
  exec("CREATE TABLE " + quote(db_) +
       ".fk (id INT PRIMARY KEY, x INT, y INT, CONSTRAINT fk1 FOREIGN KEY (x,y) REFERENCES ix(a,b) ON DELETE CASCADE)");
  exec("CREATE TABLE " + quote(db_) + ".bare (v INT)");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  auto ix = db->get_table_indexes("ix", db_, std::nullopt, {});
  ASSERT_TRUE(ix.ok()) << ix.error();
  EXPECT_EQ(to_json_compact(*ix),
            R"({"indexes":[{"name":"Alpha","indexType":"UNIQUE","method":"BTREE","columns":["a","b"]},)"
            R"({"name":"PRIMARY","indexType":"PRIMARY","method":"BTREE","columns":["id"]},)"
            R"({"name":"idx_b","indexType":"INDEX","method":"BTREE","columns":["b"]}],"foreignKeys":[]})");
  auto fk = db->get_table_indexes("fk", db_, std::nullopt, {});
  ASSERT_TRUE(fk.ok()) << fk.error();
  // ON UPDATE was not declared, and the server reports its default, RESTRICT.
  EXPECT_EQ(to_json_compact(fk->foreign_keys),
            R"([{"name":"fk1","columns":["x","y"],"referencedTable":"ix","referencedColumns":["a","b"],)"
            R"("onUpdate":"RESTRICT","onDelete":"CASCADE"}])");
  // The table declares a primary key and no other index. The second one is made by the server for
  // the foreign key columns and takes the constraint's name.
  ASSERT_EQ(fk->indexes.size(), 2u);
  EXPECT_EQ(fk->indexes[0].name, "PRIMARY");
  EXPECT_EQ(fk->indexes[1].name, "fk1");

  auto bare = db->get_table_indexes("bare", db_, std::nullopt, {});
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->indexes.empty() && bare->foreign_keys.empty());
  // The table ix does exist in db_, but no database is named or configured, so the lookup finds
  // nothing and answers with empty lists, not with an error.
  auto nowhere = db->get_table_indexes("ix", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(nowhere.ok());
  EXPECT_TRUE(nowhere->indexes.empty() && nowhere->foreign_keys.empty());

  // With no database anywhere the definition is looked up in "mysql".
  auto mysql_db = db->get_table_definition("db", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(mysql_db.ok()) << mysql_db.error();
  EXPECT_FALSE(mysql_db->columns.empty());
}

}  // namespace
}  // namespace kavrin::mysql::testing
