// Views: read from sqlite_master, replaced in one transaction.

#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/sqlite/sqlite_execution.hpp"
#include "db/utils.hpp"
#include "db/view_source.hpp"

namespace kavrin::db::sqlite {

namespace {
constexpr std::string_view kNoRow = "no rows returned by a query that expected to return at least one row";
}

Result<ViewDefinition> SqliteDatabase::get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                                           std::stop_token stop) {
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  std::optional<std::string> sql;
  KAVRIN_CHECK(conn.check(conn->for_each_row("SELECT sql FROM sqlite_master WHERE type='view' AND name=?",
                                             {std::string(name)}, [&](const Statement& row) {
                                               if (!sql) sql = std::string(row.column_text(0));
                                             })));
  if (!sql) return make_error(std::string(kNoRow));
  return ViewDefinition{std::string(name), std::move(*sql), std::move(catalog), std::move(schema)};
}

// SQLite has no CREATE OR REPLACE VIEW: the view is dropped and created again in one transaction,
// so a definition the engine refuses changes nothing. A bare query becomes the view's definition;
// a text that defines no view, or holds a second statement, is refused before anything runs.
Status SqliteDatabase::save_view(ViewDefinition definition, std::stop_token stop) {
  std::string statement;
  switch (read_view_source(definition.definition, DbType::SQLite).kind) {
    case ViewSource::Kind::Query:
      statement = "CREATE VIEW " + quote_double(definition.name) + " AS\n" + definition.definition;
      break;
    case ViewSource::Kind::CreateView:
    case ViewSource::Kind::AlterView: statement = definition.definition; break;
    case ViewSource::Kind::CreateOther:
    case ViewSource::Kind::Other: return make_error(std::string(kNotAViewDefinition));
  }
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  KAVRIN_CHECK(conn.check(conn->exec("BEGIN")));
  Status outcome = conn->exec("DROP VIEW IF EXISTS " + quote_double(definition.name));
  if (outcome.ok()) {
    auto created = run_statements(conn.conn(), statement);
    if (!created.ok()) outcome = std::move(created).take_error();
  }
  if (outcome.ok()) outcome = conn->exec("COMMIT");
  if (!outcome.ok() && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return conn.check(std::move(outcome));
}

}  // namespace kavrin::db::sqlite
