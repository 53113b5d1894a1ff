// Table definitions and the table designer's statements: CREATE, rename and
// the rebuild, which runs as one transaction on one connection.

#include <unordered_set>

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

namespace {

// The indexes and triggers of the table as SQLite stores them, made again
// after a rebuild (dropping the old table drops them). Read after the column
// renames, so their text names the columns as renamed; an index of a column
// that the change removes goes with its column.
Result<std::vector<std::string>> dependent_objects(Connection& conn, std::string_view table,
                                                   const TableDefinition& new_definition) {
  std::vector<std::pair<std::string, std::string>> objects;  // (name, sql)
  std::vector<bool> is_index;
  KAVRIN_CHECK(conn.for_each_row(
      "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger') "
      "AND sql IS NOT NULL ORDER BY rowid",
      {std::string(table)}, [&](const Statement& row) {
        is_index.push_back(row.column_text(0) == "index");
        objects.emplace_back(row.column_text(1), row.column_text(2));
      }));
  std::unordered_set<std::string> kept_columns;
  for (const TableColumn& c : new_definition.columns) kept_columns.insert(c.name);
  std::vector<std::string> statements;
  for (size_t i = 0; i < objects.size(); ++i) {
    bool keeps_its_columns = true;
    if (is_index[i]) {
      KAVRIN_CHECK(conn.for_each_row("SELECT name FROM pragma_index_info(?)", {objects[i].first},
                                     [&](const Statement& row) {
                                       // An expression has no name; it is made again as written.
                                       auto column = row.column_opt_text(0);
                                       if (column && !kept_columns.contains(*column)) keeps_its_columns = false;
                                     }));
    }
    if (keeps_its_columns) statements.push_back(std::move(objects[i].second));
  }
  return statements;
}

// Every statement a save runs, in order: the column renames, the rebuild, the
// table's indexes and triggers again, the table rename.
std::vector<std::string> statements_of(AlterPlan plan, std::vector<std::string> dependents) {
  std::vector<std::string> statements = std::move(plan.column_renames);
  statements.insert(statements.end(), plan.rebuild.begin(), plan.rebuild.end());
  statements.insert(statements.end(), dependents.begin(), dependents.end());
  if (plan.rename) statements.push_back(std::move(*plan.rename));
  return statements;
}

// What the preview shows. The indexes and triggers are read as they will be
// after the column renames: when there are renames, these run inside a
// savepoint that is rolled back, so nothing changes.
Result<std::vector<std::string>> previewed_statements(Connection& conn, const AlterPlan& plan,
                                                      const TableDefinition& old_definition,
                                                      const TableDefinition& new_definition) {
  std::vector<std::string> dependents;
  if (!plan.rebuild.empty()) {
    if (plan.column_renames.empty()) {
      KAVRIN_TRY(read, dependent_objects(conn, old_definition.name, new_definition));
      dependents = std::move(read);
    } else {
      KAVRIN_CHECK(conn.exec("SAVEPOINT kavrin_preview"));
      Status renamed;
      for (const std::string& statement : plan.column_renames) {
        renamed = conn.exec(statement);
        if (!renamed.ok()) break;
      }
      auto read = renamed.ok() ? dependent_objects(conn, old_definition.name, new_definition)
                               : Result<std::vector<std::string>>(std::move(renamed).take_error());
      Status undone = conn.exec("ROLLBACK TO kavrin_preview");
      if (undone.ok()) undone = conn.exec("RELEASE kavrin_preview");
      if (!read.ok()) return std::move(read).take_error();
      KAVRIN_CHECK(std::move(undone));
      dependents = std::move(read).value();
    }
  }
  return statements_of(plan, std::move(dependents));
}

}  // namespace

Result<std::string> SqliteDatabase::generate_table_sql(std::optional<TableDefinition> old_definition,
                                                       TableDefinition new_definition, std::stop_token stop) {
  if (!old_definition) return get_create_table_sql(new_definition);
  const AlterPlan plan = plan_alter_table(*old_definition, new_definition);
  std::vector<std::string> statements;
  if (plan.rebuild.empty()) {
    statements = statements_of(plan, {});
  } else {
    KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
    auto previewed = previewed_statements(conn.conn(), plan, *old_definition, new_definition);
    if (!previewed.ok()) {
      if (conn->in_transaction()) conn.discard();
      return conn.fail(std::move(previewed).take_error());
    }
    statements = std::move(previewed).value();
  }
  std::string text;
  for (const std::string& statement : statements) {
    if (!text.empty()) text += ";\n";
    text += statement;
  }
  return text;
}

namespace {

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

// Inside the open transaction: the statements the preview shows, then the
// foreign-key check.
Status run_plan(Connection& conn, const AlterPlan& plan, const TableDefinition& old_definition,
                const TableDefinition& new_definition) {
  for (const std::string& statement : plan.column_renames) KAVRIN_CHECK(conn.exec(statement));
  if (!plan.rebuild.empty()) {
    KAVRIN_TRY(dependents, dependent_objects(conn, old_definition.name, new_definition));
    for (const std::string& statement : plan.rebuild) KAVRIN_CHECK(conn.exec(statement));
    for (const std::string& statement : dependents) KAVRIN_CHECK(conn.exec(statement));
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
  Status outcome = prepared.ok() ? run_plan(conn.conn(), plan, old_definition, new_definition) : prepared;
  if (outcome.ok()) outcome = conn->exec("COMMIT");
  if (!outcome.ok() && conn->in_transaction()) (void)conn->exec("ROLLBACK");

  Status restored = conn->exec("PRAGMA legacy_alter_table = OFF");
  if (restored.ok()) restored = conn->exec("PRAGMA foreign_keys = ON");
  if (!restored.ok() || conn->in_transaction()) conn.discard();
  return conn.check(std::move(outcome));
}

}  // namespace kavrin::db::sqlite
