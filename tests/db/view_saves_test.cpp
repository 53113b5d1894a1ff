// Saves from a view's editor on the real MariaDB, PostgreSQL and SQLite: a bare query redefines the
// view, a statement that defines no view is refused before it runs, and a refused save changes
// nothing. What the view is and what the table holds are read with each database's own client.

#include <gtest/gtest.h>

#include <functional>

#include "db/mysql/mysql_fixture.hpp"
#include "db/postgres/postgres_fixture.hpp"
#include "db/sqlite/sqlite_fixture.hpp"
#include "db/view_source.hpp"
#include "support/db_cli.hpp"

namespace kavrin {
namespace {

// One backend's view v over t(a) holding 1 and 2, its save and its client.
struct ViewSaveBackend {
  std::function<Status(const std::string&)> save;
  std::function<std::string(const std::string&)> client;
  std::string view_rows = "SELECT a FROM v ORDER BY a";
};

// Here: by the backend, before anything runs; Otherwise: by the server, or as a second statement.
enum class ViewRefusal { No, Here, Otherwise };

struct ViewSaveCase {
  std::string text;
  ViewRefusal refused;
  std::string rows_after;  // of the view, read with the client
};

// Runs the cases in order; the table's rows must never change.
void run_view_saves(const ViewSaveBackend& b, const std::vector<ViewSaveCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Status saved = b.save(c.text);
    switch (c.refused) {
      case ViewRefusal::No: EXPECT_TRUE(saved.ok()) << saved.error(); break;
      case ViewRefusal::Here:
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), kNotAViewDefinition);
        break;
      case ViewRefusal::Otherwise:
        ASSERT_FALSE(saved.ok());
        EXPECT_NE(saved.error(), kNotAViewDefinition);
        break;
    }
    EXPECT_EQ(b.client(b.view_rows), c.rows_after);
    EXPECT_EQ(b.client("SELECT count(*) FROM t"), "2\n");
  }
}

// What every backend does alike, from a view reading 1 and 2.
std::vector<ViewSaveCase> view_saves_alike() {
  return {
      {"SELECT a * 10 AS a FROM t", ViewRefusal::No, "10\n20\n"},
      {"WITH x AS (SELECT a FROM t) SELECT a + 1 AS a FROM x", ViewRefusal::No, "2\n3\n"},
      {"-- recreated from a query\nSELECT a * 3 AS a FROM t", ViewRefusal::No, "3\n6\n"},
      {"DELETE FROM t", ViewRefusal::Here, "3\n6\n"},
      {"CREATE TABLE u (b INT)", ViewRefusal::Here, "3\n6\n"},
      {"SELEC 1", ViewRefusal::Here, "3\n6\n"},
      {"", ViewRefusal::Here, "3\n6\n"},
      {"SELECT a FROM t; DELETE FROM t", ViewRefusal::Otherwise, "3\n6\n"},
      {"SELECT nothing FROM t", ViewRefusal::Otherwise, "3\n6\n"},
  };
}

class MySqlViewSaves : public mysql::testing::MySqlServerTest {};

TEST_F(MySqlViewSaves, QueriesRedefineAndOtherStatementsAreRefused) {
  exec("CREATE TABLE " + quote(db_) + ".t (a INT)");
  exec("INSERT INTO " + quote(db_) + ".t VALUES (1), (2)");
  exec("CREATE VIEW " + quote(db_) + ".v AS SELECT a FROM " + quote(db_) + ".t");
  auto db = open_backend(std::nullopt);
  ASSERT_TRUE(db);
  const std::string password = settings_.password.value_or("");
  ViewSaveBackend b{[&](const std::string& text) {
                      return db->save_view(ViewDefinition{"v", text, db_, std::nullopt}, {});
                    },
                    [&](const std::string& sql) {
                      return testing::mariadb_cli(settings_.host, settings_.port, settings_.user, password,
                                                  "USE " + quote(db_) + "; " + sql);
                    }};
  run_view_saves(b, view_saves_alike());
  EXPECT_EQ(b.client("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                     "AND TABLE_NAME = 'u'"),
            "0\n");
  EXPECT_NE(b.client("SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() "
                     "AND TABLE_NAME = 'v'")
                .find("* 3"),
            std::string::npos);
  // Full statements: a CREATE becomes CREATE OR REPLACE where it stands, not where the word first
  // appears; an ALTER VIEW runs as written, with a CREATE inside its text left alone.
  run_view_saves(b, {
                        {"-- recreate it\ncreate view v as select 5 as a", ViewRefusal::No, "5\n"},
                        {"ALTER VIEW v AS SELECT 'CREATE' AS a", ViewRefusal::No, "CREATE\n"},
                        {"CREATE OR REPLACE VIEW v AS SELECT a FROM t WHERE a > 1", ViewRefusal::No, "2\n"},
                    });
  b.view_rows = "SELECT * FROM v";
  run_view_saves(b, {{"VALUES (7)", ViewRefusal::No, "7\n"}});
}

class PostgresViewSaves : public db::postgres::PostgresFixture {};

TEST_F(PostgresViewSaves, QueriesRedefineAndOtherStatementsAreRefused) {
  exec("CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2); CREATE VIEW v AS SELECT a FROM t");
  ViewSaveBackend b{[&](const std::string& text) {
                      return db_->save_view(ViewDefinition{"v", text, std::nullopt, "public"}, {});
                    },
                    [&](const std::string& sql) {
                      const auto& s = scratch_->server();
                      return testing::psql_cli(s.host, s.port, s.user, s.password, scratch_->name(), sql);
                    }};
  run_view_saves(b, view_saves_alike());
  EXPECT_NE(b.client("SELECT pg_get_viewdef('public.v'::regclass)").find("a * 3"), std::string::npos);
  run_view_saves(b, {
                        {"CREATE OR REPLACE VIEW v AS SELECT a FROM t WHERE a > 1", ViewRefusal::No, "2\n"},
                        // The server keeps a view's column names: one named otherwise is refused.
                        {"VALUES (7)", ViewRefusal::Otherwise, "2\n"},
                        {"CREATE VIEW v AS SELECT 1 AS a", ViewRefusal::Otherwise, "2\n"},
                    });
  // Without a schema the view is the one of the default schema, as its editor read it.
  ASSERT_TRUE(db_->save_view(ViewDefinition{"v", "SELECT a + 40 AS a FROM t", std::nullopt, std::nullopt}, {}).ok());
  EXPECT_EQ(b.client(b.view_rows), "41\n42\n");
}

class SqliteViewSaves : public db::sqlite::testing::SqliteFileTest {};

TEST_F(SqliteViewSaves, QueriesRedefineAndOtherStatementsAreRefused) {
  sql("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2); CREATE VIEW v AS SELECT a FROM t");
  ViewSaveBackend b{[&](const std::string& text) {
                      return db().save_view(ViewDefinition{"v", text, std::nullopt, std::nullopt}, {});
                    },
                    [&](const std::string& query) { return testing::sqlite3_cli(path_, query); }};
  run_view_saves(b, view_saves_alike());
  EXPECT_EQ(b.client("SELECT sql FROM sqlite_master WHERE name = 'v'"),
            "CREATE VIEW \"v\" AS\n-- recreated from a query\nSELECT a * 3 AS a FROM t\n");
  EXPECT_EQ(b.client("SELECT count(*) FROM sqlite_master WHERE name = 'u'"), "0\n");
  run_view_saves(b, {
                        {"CREATE VIEW v AS SELECT a FROM t WHERE a > 1", ViewRefusal::No, "2\n"},
                        {"CREATE VIEW v AS SELECT a FROM t; DELETE FROM t", ViewRefusal::Otherwise, "2\n"},
                    });
  b.view_rows = "SELECT * FROM v";
  run_view_saves(b, {{"VALUES (7)", ViewRefusal::No, "7\n"}});
}

}  // namespace
}  // namespace kavrin
