// Table definitions and the table designer's statements: CREATE, rename and
// the rebuild, which runs as one transaction on one connection.

#include <fmt/format.h>

#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/sqlite/sqlite_table_info.hpp"
#include "db/sqlite/sqlite_table_sql.hpp"
#include "db/utils.hpp"

namespace kavrin::db::sqlite {

Result<TableDefinition> SqliteDatabase::get_table_definition(std::string_view table, OptText catalog,
                                                             OptText schema, std::stop_token stop) {
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  auto info = read_table_info(conn.conn(), table);
  if (!info.ok()) return conn.fail(std::move(info).take_error());
  TableDefinition definition;
  definition.name = std::string(table);
  definition.catalog = std::move(catalog);
  definition.schema = std::move(schema);
  for (TableInfoColumn& c : info.value()) {
    TableColumn column;
    column.name = std::move(c.name);
    std::tie(column.data_type, column.length) = split_declared_type(c.type);
    column.is_nullable = !c.not_null;
    column.is_primary_key = c.pk > 0;
    column.default_value = c.default_value.value_or("");
    definition.columns.push_back(std::move(column));
  }
  return definition;
}

Status SqliteDatabase::create_table(TableDefinition definition, std::stop_token stop) {
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  return conn.check(conn->exec(get_create_table_sql(definition)));
}

Result<std::string> SqliteDatabase::generate_table_sql(std::optional<TableDefinition> old_definition,
                                                       TableDefinition new_definition, std::stop_token) {
  if (!old_definition) return get_create_table_sql(new_definition);
  std::string text;
  for (const std::string& statement : get_alter_table_sql(*old_definition, new_definition)) {
    if (!text.empty()) text += ";\n";
    text += statement;
  }
  return text;
}

namespace {

// The indexes and triggers of a table as SQLite stores them, to be made again
// after the rebuild (dropping the old table drops them).
Result<std::vector<std::pair<std::string, std::string>>> dependent_objects(Connection& conn,
                                                                            std::string_view table) {
  std::vector<std::pair<std::string, std::string>> objects;  // (type, sql)
  KAVRIN_CHECK(conn.for_each_row(
      "SELECT type, sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger') AND sql IS NOT NULL",
      {std::string(table)},
      [&](const Statement& row) { objects.emplace_back(row.column_text(0), row.column_text(1)); }));
  return objects;
}

Status check_foreign_keys(Connection& conn) {
  std::optional<std::string> broken;
  KAVRIN_CHECK(conn.for_each_row("PRAGMA foreign_key_check", {}, [&](const Statement& row) {
    if (broken) return;
    // table, rowid, parent, fkid
    broken = fmt::format("The change would break a foreign key: row {} of {} has no matching row in {}",
                         row.column_opt_text(1).value_or("NULL"), quote_backtick(row.column_text(0)),
                         quote_backtick(row.column_text(2)));
  }));
  if (broken) return make_error(std::move(*broken));
  return {};
}

// Inside the open transaction: the rebuild, the table's indexes and triggers
// again, the rename, and the foreign-key check.
Status run_plan(Connection& conn, const AlterPlan& plan, std::string_view old_table) {
  for (const std::string& statement : plan.column_renames) KAVRIN_CHECK(conn.exec(statement));
  if (!plan.rebuild.empty()) {
    KAVRIN_TRY(dependents, dependent_objects(conn, old_table));
    for (const std::string& statement : plan.rebuild) KAVRIN_CHECK(conn.exec(statement));
    for (const auto& [type, sql] : dependents) {
      Status made = conn.exec(sql);
      // An index of a column that the change removed goes with its column.
      if (!made.ok() && !(type == "index" && made.error().starts_with("no such column"))) return made;
    }
  }
  if (plan.rename) {
    // A rename proper rewrites the views, triggers and foreign keys that name the table.
    KAVRIN_CHECK(conn.exec("PRAGMA legacy_alter_table = OFF"));
    KAVRIN_CHECK(conn.exec(*plan.rename));
  }
  return check_foreign_keys(conn);
}

}  // namespace

Status SqliteDatabase::alter_table(TableDefinition old_definition, TableDefinition new_definition,
                                   std::stop_token stop) {
  const AlterPlan plan = plan_alter_table(old_definition, new_definition);
  if (plan.column_renames.empty() && plan.rebuild.empty() && !plan.rename) return {};
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  if (plan.column_renames.empty() && plan.rebuild.empty()) return conn.check(conn->exec(*plan.rename));

  // Dropping the old table must not fire the ON DELETE actions of the tables
  // that reference it, and renaming the new one must not re-check the views
  // that name the table while it is briefly gone: foreign keys off (possible
  // only outside a transaction) and the legacy rename. BEGIN IMMEDIATE keeps
  // other writers out between the copy and the drop.
  Status prepared = conn->exec("PRAGMA foreign_keys = OFF");
  if (prepared.ok()) prepared = conn->exec("PRAGMA legacy_alter_table = ON");
  if (prepared.ok()) prepared = conn->exec("BEGIN IMMEDIATE");
  Status outcome = prepared.ok() ? run_plan(conn.conn(), plan, old_definition.name) : prepared;
  if (outcome.ok()) outcome = conn->exec("COMMIT");
  if (!outcome.ok() && conn->in_transaction()) (void)conn->exec("ROLLBACK");

  Status restored = conn->exec("PRAGMA legacy_alter_table = OFF");
  if (restored.ok()) restored = conn->exec("PRAGMA foreign_keys = ON");
  if (!restored.ok() || conn->in_transaction()) conn.discard();
  return conn.check(std::move(outcome));
}

}  // namespace kavrin::db::sqlite
