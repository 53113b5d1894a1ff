/*
 * Builds the SQL text that creates a table or turns one definition into another, without touching
 * a database. Planning applies the column renames to a copy of the old definition and renders it
 * and the new one under the same table name; a rebuild is planned only when the two texts differ.
 * The order of the statements matters: column renames, rebuild, table rename. Until that last step
 * they name the table by its old name.
 */
#include "db/sqlite/sqlite_table_sql.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/utils.hpp"

namespace kavrin::db::sqlite {

std::pair<std::string, OptText> split_declared_type(std::string_view declared) {
  const size_t open = declared.find('(');
  // A missing "(" passes npos on, so one test covers both plain types and an unclosed one such as
  // "VARCHAR(20", which comes back whole.
  const size_t close = open == std::string_view::npos ? open : declared.find(')', open + 1);
  if (close == std::string_view::npos) return {std::string(declared), std::nullopt};
  return {std::string(text::trim_unicode(declared.substr(0, open))),
          std::string(declared.substr(open + 1, close - open - 1))};
}

namespace {

// Only a key declared INTEGER counts by itself in SQLite (it is the rowid), so
// the designer's counting integer types are written so; SERIAL and BIGSERIAL
// mean counting.
bool counts_as_rowid(const TableColumn& c) {
  const std::string upper = text::ascii_upper(text::trim_unicode(c.data_type));
  if (upper == "SERIAL" || upper == "BIGSERIAL") return true;
  return c.is_auto_increment && c.is_primary_key && (upper == "INT" || upper == "INTEGER" || upper == "BIGINT");
}

std::string column_item(const TableColumn& c) {
  // The declared type, length and default are not written for such a column: a nullable SERIAL
  // named id becomes id INTEGER.
  if (counts_as_rowid(c)) {
    std::string item = quote_backtick(c.name) + " INTEGER";
    if (!c.is_nullable) item += " NOT NULL";
    return item;
  }
  std::string item = quote_backtick(c.name) + " " + c.data_type;
  // An empty length or "0" counts as none: VARCHAR with "20" gives VARCHAR(20), with "0" plain
  // VARCHAR.
  if (c.length && !c.length->empty() && *c.length != "0") item += "(" + *c.length + ")";
  if (!c.is_nullable) item += " NOT NULL";
  // The default is SQL text, so a string literal must bring its own quotes; an empty one means no
  // default.
  if (c.default_value && !c.default_value->empty()) item += " DEFAULT " + *c.default_value;
  return item;
}

// The name is separate from the definition so that the same columns can be rendered under the
// temporary name or the old one.
std::string create_sql_named(const TableDefinition& definition, std::string_view name) {
  std::vector<std::string> items;
  std::vector<std::string> keys;
  for (const TableColumn& c : definition.columns) {
    items.push_back(column_item(c));
    if (c.is_primary_key) keys.push_back(quote_backtick(c.name));
  }
  std::string sql = "CREATE TABLE " + quote_backtick(name) + " (";
  for (size_t i = 0; i < items.size(); ++i) sql += (i ? ", " : "") + items[i];
  // The key is written as a table constraint, which fits one column or several; SQLite still makes
  // a single INTEGER column named there the rowid.
  if (!keys.empty()) {
    sql += std::string(items.empty() ? "" : ", ") + "PRIMARY KEY (";
    for (size_t i = 0; i < keys.size(); ++i) sql += (i ? ", " : "") + keys[i];
    sql += ")";
  }
  return sql + ")";
}

}  // namespace

std::string get_create_table_sql(const TableDefinition& definition) {
  return create_sql_named(definition, definition.name);
}

std::string rebuild_temporary_name(std::string_view table) { return "_" + std::string(table) + "_new"; }

AlterPlan plan_alter_table(const TableDefinition& old_definition, const TableDefinition& new_definition) {
  AlterPlan plan;
  if (old_definition.name != new_definition.name) {
    plan.rename = "ALTER TABLE " + quote_backtick(old_definition.name) + " RENAME TO " +
                  quote_backtick(new_definition.name);
  }
  // After the column renames the old table holds the continued columns under their new names.
  const auto continued = continued_columns(old_definition.columns, new_definition.columns);
  TableDefinition renamed = old_definition;
  for (size_t i = 0; i < continued.size(); ++i) {
    const TableColumn* old = continued[i];
    // The entries run parallel to the new columns; a null one is a column that continues no old
    // column.
    if (!old || old->name == new_definition.columns[i].name) continue;
    plan.column_renames.push_back("ALTER TABLE " + quote_backtick(old_definition.name) + " RENAME COLUMN " +
                                  quote_backtick(old->name) + " TO " +
                                  quote_backtick(new_definition.columns[i].name));
    // The pointer's distance from the first old column is its index, so the pointers must point
    // into old_definition.columns itself.
    renamed.columns[static_cast<size_t>(old - old_definition.columns.data())].name = new_definition.columns[i].name;
  }
  // Two definitions that give the same CREATE TABLE differ in nothing a
  // statement could change; any other change, also one that comes with a
  // rename, needs the rebuild.
  if (get_create_table_sql(renamed) == create_sql_named(new_definition, old_definition.name)) return plan;

  const std::string temporary = rebuild_temporary_name(old_definition.name);
  plan.rebuild.push_back(create_sql_named(new_definition, temporary));
  // New names serve both sides of the copy, as the renames have run by then: from (a, b) to (x, b,
  // c), with a renamed to x, the list is x, b and c is left to its default.
  std::string shared;
  for (size_t i = 0; i < continued.size(); ++i) {
    if (continued[i]) shared += (shared.empty() ? "" : ", ") + quote_backtick(new_definition.columns[i].name);
  }
  if (!shared.empty()) {
    plan.rebuild.push_back("INSERT INTO " + quote_backtick(temporary) + " (" + shared + ") SELECT " + shared +
                           " FROM " + quote_backtick(old_definition.name));
  }
  // The old table must be gone before the new one can take its name.
  plan.rebuild.push_back("DROP TABLE " + quote_backtick(old_definition.name));
  plan.rebuild.push_back("ALTER TABLE " + quote_backtick(temporary) + " RENAME TO " +
                         quote_backtick(old_definition.name));
  return plan;
}

std::vector<std::string> get_alter_table_sql(const TableDefinition& old_definition,
                                             const TableDefinition& new_definition) {
  AlterPlan plan = plan_alter_table(old_definition, new_definition);
  std::vector<std::string> statements = std::move(plan.column_renames);
  statements.insert(statements.end(), plan.rebuild.begin(), plan.rebuild.end());
  if (plan.rename) statements.push_back(std::move(*plan.rename));
  return statements;
}

}  // namespace kavrin::db::sqlite
