// Every type the designer offers, created and then changed one save at a time
// on the real MariaDB, PostgreSQL and SQLite. What ran is read on the server's
// side: MariaDB's general log, a PostgreSQL event trigger that records each DDL
// statement as the client sent it, and for SQLite the previewed statements run
// by the sqlite3 client on a copy, which must end as the saved file does.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "db/designer_saves.hpp"
#include "db/mysql/mysql_fixture.hpp"
#include "db/postgres/postgres_fixture.hpp"
#include "db/sqlite/sqlite_fixture.hpp"
#include "support/db_cli.hpp"

namespace kavrin {
namespace {

using testing::DesignerServer;
using testing::run_designer_saves;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

::testing::AssertionResult same_statements(const std::vector<std::string>& ran,
                                           const std::vector<std::string>& previewed) {
  if (ran == previewed) return ::testing::AssertionSuccess();
  auto listing = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "\n  " + s;
    return out;
  };
  return ::testing::AssertionFailure() << "ran:" << listing(ran) << "\npreviewed:" << listing(previewed);
}

// Values and defaults that MariaDB and SQLite both read as written.
std::pair<std::string, std::string> common_value(const std::string& type) {
  static const std::map<std::string, std::pair<std::string, std::string>> values = {
      {"INT", {"42", "7"}},
      {"BIGINT", {"9007199254740993", "7"}},
      {"VARCHAR", {"'abc'", "'d'"}},
      {"TEXT", {"'long text'", "'d'"}},
      {"BOOLEAN", {"1", "0"}},
      {"TIMESTAMP", {"'2024-02-29 13:14:15'", "'2000-01-01 00:00:00'"}},
      {"DATE", {"'2024-02-29'", "'2000-01-01'"}},
      {"CHAR", {"'x'", "'d'"}},
      {"DECIMAL", {"12.34", "1.5"}},
      {"FLOAT", {"1.5", "2.5"}},
      {"DOUBLE", {"2.25", "1.5"}},
      {"JSON", {"'{\"a\": 1}'", "'{}'"}},
      {"BLOB", {"X'0102'", "'ab'"}},
  };
  auto it = values.find(type);
  return it == values.end() ? std::pair<std::string, std::string>{} : it->second;
}

class MySqlDesignerSaves : public mysql::testing::MySqlServerTest {};

TEST_F(MySqlDesignerSaves, EveryOfferedTypeSurvivesEachKindOfChange) {
  auto backend = open_backend(db_);
  ASSERT_TRUE(backend);
  exec("SET GLOBAL log_output = 'TABLE'");
  exec("SET GLOBAL general_log = 1");
  const auto& c = settings_;
  const std::string password = c.password.value_or("");
  auto client = [&](const std::string& sql) {
    return testing::mariadb_cli(c.host, c.port, c.user, password, "USE `" + db_ + "`; " + sql);
  };
  DesignerServer s;
  s.db = backend.get();
  s.catalog = db_;
  s.value_and_default = common_value;
  s.client = client;
  s.read_expression = [](const std::string& type, const std::string& column) {
    return type == "BLOB" ? "HEX(`" + column + "`)" : "`" + column + "`";
  };
  s.before_save = [&] { exec("TRUNCATE TABLE mysql.general_log"); };
  s.ran = [&](const std::vector<std::string>& previewed) {
    const std::string logged = testing::mariadb_cli(
        c.host, c.port, c.user, password,
        "SELECT REPLACE(CONVERT(argument USING utf8mb4), '\\n', ' ') FROM mysql.general_log "
        "WHERE command_type IN ('Query', 'Execute') AND (argument LIKE 'CREATE TABLE %' OR argument LIKE "
        "'ALTER TABLE %' OR argument LIKE 'RENAME TABLE %') "
        // The log is the server's: tests running beside this one write DDL of their own tables.
        "AND argument LIKE '%dt\\_%'");
    return same_statements(lines_of(logged), previewed);
  };
  run_designer_saves(s);
  exec("SET GLOBAL general_log = 0");
}

class PostgresDesignerSaves : public db::postgres::PostgresFixture {};

TEST_F(PostgresDesignerSaves, EveryOfferedTypeSurvivesEachKindOfChange) {
  // Records every DDL statement as the client sent it; a statement that fails leaves no row.
  exec("CREATE TABLE kv_ddl_log (id serial PRIMARY KEY, query text)");
  exec("CREATE FUNCTION kv_log_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
       "$$ BEGIN INSERT INTO kv_ddl_log (query) VALUES (current_query()); END $$");
  exec("CREATE EVENT TRIGGER kv_log_ddl ON ddl_command_end EXECUTE FUNCTION kv_log_ddl()");
  const auto& server = scratch_->server();
  auto client = [&](const std::string& sql) {
    return testing::psql_cli(server.host, server.port, server.user, server.password, scratch_->name(), sql);
  };
  DesignerServer s;
  s.db = db_.get();
  s.catalog = scratch_->name();
  s.schema = "public";
  s.value_and_default = [](const std::string& type) -> std::pair<std::string, std::string> {
    if (type == "BOOLEAN") return {"true", "false"};
    if (type == "BLOB") return {"'\\x0102'", "'\\x00'"};
    return common_value(type);
  };
  s.client = client;
  s.read_expression = [](const std::string& type, const std::string& column) {
    return type == "BLOB" ? "encode(\"" + column + "\", 'hex')" : "\"" + column + "\"";
  };
  s.before_save = [&] { exec("DELETE FROM kv_ddl_log"); };
  s.ran = [&](const std::vector<std::string>& previewed) {
    return same_statements(lines_of(client("SELECT replace(query, E'\\n', ' ') FROM kv_ddl_log ORDER BY id")),
                           previewed);
  };
  run_designer_saves(s);
}

class SqliteDesignerSaves : public db::sqlite::testing::SqliteFileTest {};

TEST_F(SqliteDesignerSaves, EveryOfferedTypeSurvivesEachKindOfChange) {
  namespace fs = std::filesystem;
  const std::string replay = (dir_ / "replay.db").string();
  auto client = [&](const std::string& sql) { return testing::sqlite3_cli(path_, sql); };
  DesignerServer s;
  s.db = &db();
  s.keeps_comments = false;
  s.value_and_default = [](const std::string& type) -> std::pair<std::string, std::string> {
    if (type == "BLOB") return {"X'0102'", "X'00'"};
    return common_value(type);
  };
  s.client = client;
  s.read_expression = [](const std::string& type, const std::string& column) {
    return type == "BLOB" ? "hex(`" + column + "`)" : "`" + column + "`";
  };
  // An index on the column: a rebuild drops it with the table and must make it again.
  s.after_create = [&](const std::string& table, const std::string& column) {
    client("CREATE INDEX " + table + "_by_c ON " + table + " (" + column + ")");
  };
  s.before_save = [&] {
    fs::remove(replay);
    fs::copy_file(path_, replay);
  };
  s.ran = [&](const std::vector<std::string>& previewed) {
    std::string script = "BEGIN;";
    for (const auto& statement : previewed) script += statement + ";";
    testing::sqlite3_cli(replay, script + "COMMIT;");
    const std::string dump = ".dump";
    const std::string saved = testing::sqlite3_cli(path_, dump);
    const std::string replayed = testing::sqlite3_cli(replay, dump);
    if (saved == replayed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "saved:\n" << saved << "\nreplayed:\n" << replayed;
  };
  run_designer_saves(s);
  // The index followed the rename and the rebuilds.
  EXPECT_EQ(client("SELECT sql FROM sqlite_master WHERE name = 'dt_int_by_c'"),
            "CREATE INDEX dt_int_by_c ON dt_int (\"c_renamed\")\n");
}

}  // namespace
}  // namespace kavrin
