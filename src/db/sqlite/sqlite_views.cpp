// Views: read from sqlite_master, replaced in one transaction.

#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/utils.hpp"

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

Status SqliteDatabase::save_view(ViewDefinition definition, std::stop_token stop) {
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  KAVRIN_CHECK(conn.check(conn->exec("BEGIN")));
  Status outcome = conn->exec("DROP VIEW IF EXISTS " + quote_double(definition.name));
  if (outcome.ok()) outcome = conn->exec(definition.definition);
  if (outcome.ok() && !conn->in_transaction()) {
    // The definition ended the transaction itself: what it did is already in effect.
    return {};
  }
  if (outcome.ok()) outcome = conn->exec("COMMIT");
  if (!outcome.ok() && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return conn.check(std::move(outcome));
}

}  // namespace kavrin::db::sqlite
