/*
 * Turns table definitions into MySQL DDL, either returned as text for display or run statement by
 * statement in a session opened for the definition's catalog and schema.
 */
#include <fmt/format.h>

#include "db/mysql/backend.hpp"
#include "db/mysql/table_sql.hpp"

namespace kavrin::mysql {

Result<std::string> MySqlDatabase::generate_table_sql(std::optional<TableDefinition> old_definition,
                                                      TableDefinition new_definition, std::stop_token) {
  if (!old_definition) return get_create_table_sql(new_definition);
  // Two statements A and B come out as "A;\nB" with no closing semicolon; an empty list gives an
  // empty string.
  return fmt::format("{}", fmt::join(get_alter_table_sql(*old_definition, new_definition), ";\n"));
}

Status MySqlDatabase::create_table(TableDefinition definition, std::stop_token stop) {
  KAVRIN_TRY(session, session_in(definition.catalog, definition.schema, stop));
  KAVRIN_TRY(done, session.run(get_create_table_sql(definition), stop));
  (void)done;
  return {};
}

Status MySqlDatabase::alter_table(TableDefinition old_definition, TableDefinition new_definition,
                                  std::stop_token stop) {
  const auto statements = get_alter_table_sql(old_definition, new_definition);
  // Returning here means an unchanged table opens no session.
  if (statements.empty()) return {};
  // The new definition names the database the designer works in.
  const OptText& catalog = new_definition.catalog ? new_definition.catalog : old_definition.catalog;
  const OptText& schema = new_definition.schema ? new_definition.schema : old_definition.schema;
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  // MySQL commits each DDL statement implicitly, so when a later one fails, the earlier ones stay
  // applied.
  for (const auto& sql : statements) {
    KAVRIN_TRY(done, session.run(sql, stop));
    (void)done;
  }
  return {};
}

}  // namespace kavrin::mysql
