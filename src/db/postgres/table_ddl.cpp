/*
 * Turns table definitions into PostgreSQL DDL, either to hand back as text or to run. Small
 * helpers build the type, column and comment fragments. One builder assembles them into the
 * statements for a new table, the other compares an old and a new definition and emits only the
 * differences. Both return ordered lists in which later statements rely on earlier ones, so the
 * order must survive any change. Previewing joins the list into one string, while saving executes
 * it entry by entry inside a transaction, so both paths share the same SQL.
 */
#include "db/postgres/table_ddl.hpp"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/postgres/postgres_database.hpp"
#include "db/utils.hpp"

namespace kavrin::db::postgres {

namespace {

// A length of "0" counts as absent, just like null or empty text, so varchar with "0" is written
// without a modifier.
bool usable_length(const OptText& length) { return length && !length->empty() && *length != "0"; }

// The types that take a length, precision or (precision, scale) modifier. The designer reads a
// precision for integer and float columns too ("32" for integer); "integer(32)" is no valid type.
bool takes_length(std::string_view data_type) {
  // Entries must be lower case, because the lookup trims and lower-cases its argument first: "
  // VarChar " is found as "varchar".
  static const std::unordered_set<std::string> kTypes = {
      "varchar", "character varying", "char", "character", "bpchar", "nchar", "national character",
      "national character varying", "numeric", "decimal", "bit", "bit varying", "varbit", "float",
      "time", "timetz", "timestamp", "timestamptz", "interval"};
  return kTypes.contains(text::ascii_lower(text::trim_unicode(data_type)));
}

// The designer offers one list of types for every kind; these are the ones PostgreSQL spells
// otherwise. SERIAL and BIGSERIAL are no types of their own (only CREATE and ADD COLUMN know
// them), so a type change writes the integer type and the counting is the sequence's.
std::string postgres_type(std::string_view data_type) {
  const std::string upper = text::ascii_upper(text::trim_unicode(data_type));
  if (upper == "DOUBLE") return "DOUBLE PRECISION";
  if (upper == "BLOB") return "BYTEA";
  if (upper == "SERIAL") return "INTEGER";
  if (upper == "BIGSERIAL") return "BIGINT";
  // Other names pass through as given, with case and spacing untouched.
  return std::string(data_type);
}

std::string with_length(const TableColumn& c) {
  const std::string type = postgres_type(c.data_type);
  // The check uses the translated type, so DOUBLE with length "53" becomes plain DOUBLE PRECISION.
  // The length is inserted as text, which lets "10,2" on numeric give numeric(10,2).
  if (usable_length(c.length) && takes_length(type)) return fmt::format("{}({})", type, *c.length);
  return type;
}

// Picks the type for a column that counts by itself. An explicit SERIAL or BIGSERIAL is kept as
// written; otherwise the auto-increment flag maps the integer types, for example BIGINT to
// BIGSERIAL. Types with no serial counterpart come back as the plain translated type.
std::string serial_type(const TableColumn& c) {
  const std::string upper = text::ascii_upper(text::trim_unicode(c.data_type));
  if (upper == "SERIAL" || upper == "BIGSERIAL") return c.data_type;
  const std::string type = postgres_type(c.data_type);
  if (!c.is_auto_increment) return type;
  if (upper == "INT" || upper == "INTEGER") return "SERIAL";
  if (upper == "BIGINT") return "BIGSERIAL";
  if (upper == "SMALLINT") return "SMALLSERIAL";
  return type;
}

// Serves both CREATE TABLE and ADD COLUMN. It says nothing about the primary key; callers add that
// separately, since a key may span several columns.
std::string column_definition(const TableColumn& c) {
  // A serial type brings its own sequence default and takes no length.
  const std::string upper = text::ascii_upper(text::trim_unicode(c.data_type));
  const bool serial = c.is_auto_increment || upper == "SERIAL" || upper == "BIGSERIAL";
  std::string out = fmt::format("{} {}", quote_double(c.name), serial ? serial_type(c) : with_length(c));
  if (!c.is_nullable) out += " NOT NULL";
  // The default goes in verbatim as an SQL expression, so a text default has to carry its own
  // quotes, as in 'new'.
  if (!serial && c.default_value && !c.default_value->empty()) out += " DEFAULT " + *c.default_value;
  return out;
}

// A null comment becomes the empty literal '', which PostgreSQL treats as removing the comment.
std::string comment_literal(const OptText& comment) { return "'" + escape_single_quotes(comment.value_or("")) + "'"; }

std::string column_comment(const std::string& table, const TableColumn& c) {
  return fmt::format("COMMENT ON COLUMN {}.{} IS {}", quote_double(table), quote_double(c.name),
                     comment_literal(c.comment));
}

// Keeps column order, which therefore becomes the column order of the key.
std::vector<std::string> primary_key_names(const TableDefinition& t) {
  std::vector<std::string> names;
  for (const auto& c : t.columns)
    if (c.is_primary_key) names.push_back(c.name);
  return names;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_double(names[i]);
  }
  return out;
}

// Puts the separator between statements only: two give "a;\nb" with no final semicolon, and an
// empty list gives an empty string.
std::string join_statements(const std::vector<std::string>& statements) {
  std::string out;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) out += ";\n";
    out += statements[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> create_table_statements(const TableDefinition& table) {
  std::vector<std::string> items;
  for (const auto& c : table.columns) items.push_back(column_definition(c));
  const auto keys = primary_key_names(table);
  // A table-level clause handles single and composite keys alike, for example PRIMARY KEY ("a",
  // "b").
  if (!keys.empty()) items.push_back(fmt::format("PRIMARY KEY ({})", quoted_list(keys)));

  std::string create = "CREATE TABLE " + quote_double(table.name) + " (";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) create += ", ";
    create += items[i];
  }
  create += ")";

  std::vector<std::string> statements{std::move(create)};
  // PostgreSQL has no comment clause inside CREATE TABLE, so comments follow as statements of
  // their own, once the table exists.
  if (table.comment && !table.comment->empty()) {
    statements.push_back(fmt::format("COMMENT ON TABLE {} IS {}", quote_double(table.name), comment_literal(table.comment)));
  }
  for (const auto& c : table.columns) {
    if (c.comment && !c.comment->empty()) statements.push_back(column_comment(table.name, c));
  }
  return statements;
}

std::string get_create_table_sql(const TableDefinition& table) { return join_statements(create_table_statements(table)); }

std::vector<std::string> get_alter_table_sql(const TableDefinition& old_table, const TableDefinition& new_table) {
  std::vector<std::string> out;
  const std::string table = quote_double(new_table.name);
  // The rename comes first because every later ALTER TABLE here addresses the table by its new
  // name.
  if (old_table.name != new_table.name) {
    out.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", quote_double(old_table.name), table));
  }

  const auto continued = continued_columns(old_table.columns, new_table.columns);
  // Drops precede additions and renames, so a new column can take over the name of a dropped one.
  for (const TableColumn* c : dropped_columns(old_table.columns, continued)) {
    out.push_back(fmt::format("ALTER TABLE {} DROP COLUMN {}", table, quote_double(c->name)));
  }

  for (size_t i = 0; i < new_table.columns.size(); ++i) {
    const TableColumn& c = new_table.columns[i];
    const std::string column = quote_double(c.name);
    // A null entry means this new column continues no old one. It is added whole, and the
    // comparisons below, which need an old column, are skipped.
    if (!continued[i]) {
      out.push_back(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column_definition(c)));
      if (c.comment && !c.comment->empty()) out.push_back(column_comment(new_table.name, c));
      continue;
    }
    const TableColumn& old = *continued[i];
    // Must come before the other changes to this column, since they all use its new name.
    if (old.name != c.name) {
      out.push_back(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", table, quote_double(old.name), column));
    }
    const std::string drop_default = fmt::format("ALTER TABLE {} ALTER COLUMN {} DROP DEFAULT", table, column);

    if (old.data_type != c.data_type || old.length != c.length) {
      out.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {}", table, column, with_length(c)));
    }
    if (old.is_nullable != c.is_nullable) {
      out.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} {} NOT NULL", table, column,
                                c.is_nullable ? "DROP" : "SET"));
    }
    // A default that went from set to null is dropped. One that changed to empty text is dropped
    // too, because SET DEFAULT needs an expression; any other changed value is set.
    if (old.default_value && !c.default_value) {
      out.push_back(drop_default);
    } else if (c.default_value && c.default_value != old.default_value) {
      out.push_back(c.default_value->empty()
                        ? drop_default
                        : fmt::format("ALTER TABLE {} ALTER COLUMN {} SET DEFAULT {}", table, column, *c.default_value));
    }
    if (old.is_auto_increment != c.is_auto_increment) {
      const std::string sequence = quote_double(new_table.name + "_" + c.name + "_seq");
      if (c.is_auto_increment) {
        // The sequence has to exist before the default can refer to it. For table orders and
        // column id it is "orders_id_seq"; the double quotes stay inside the nextval literal so
        // that regclass keeps upper-case letters.
        out.push_back("CREATE SEQUENCE IF NOT EXISTS " + sequence);
        out.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} SET DEFAULT nextval('{}'::regclass)", table, column,
                                  escape_single_quotes(sequence)));
        // Ownership ties the sequence to the column, so PostgreSQL drops it along with the column
        // or table.
        out.push_back(fmt::format("ALTER SEQUENCE {} OWNED BY {}.{}", sequence, table, column));
      } else {
        // The default goes first, because PostgreSQL refuses to drop a sequence that a default
        // still depends on.
        out.push_back(drop_default);
        out.push_back("DROP SEQUENCE IF EXISTS " + sequence);
      }
    }
    if (old.comment != c.comment) out.push_back(column_comment(new_table.name, c));
  }

  // The old key is expressed in new column names, so merely renaming a key column doesn't rebuild
  // the key. The comparison is order-sensitive: (a, b) and (b, a) differ.
  const auto old_keys = old_key_under_new_names(old_table.columns, new_table.columns, continued);
  const auto new_keys = primary_key_names(new_table);
  if (old_keys != new_keys) {
    // Uses the old table name because renaming a table leaves its constraint names alone: after
    // orders becomes sales, the key is still "orders_pkey".
    out.push_back(fmt::format("ALTER TABLE {} DROP CONSTRAINT IF EXISTS {}", table, quote_double(old_table.name + "_pkey")));
    if (!new_keys.empty()) out.push_back(fmt::format("ALTER TABLE {} ADD PRIMARY KEY ({})", table, quoted_list(new_keys)));
  }

  if (old_table.comment != new_table.comment) {
    out.push_back(fmt::format("COMMENT ON TABLE {} IS {}", table, comment_literal(new_table.comment)));
  }
  return out;
}

Result<std::string> PostgreSqlDatabase::generate_table_sql(std::optional<TableDefinition> old_definition,
                                                           TableDefinition new_definition, std::stop_token /*stop*/) {
  // Without an old definition the table is new. With two that don't differ, the result is an empty
  // string.
  if (!old_definition) return get_create_table_sql(new_definition);
  return join_statements(get_alter_table_sql(*old_definition, new_definition));
}

Status PostgreSqlDatabase::create_table(TableDefinition definition, std::stop_token stop) {
  return run_statements(create_table_statements(definition), definition.schema, stop);
}

Status PostgreSqlDatabase::alter_table(TableDefinition old_definition, TableDefinition new_definition,
                                       std::stop_token stop) {
  return run_statements(get_alter_table_sql(old_definition, new_definition), new_definition.schema, stop);
}

Status PostgreSqlDatabase::run_statements(const std::vector<std::string>& statements, const OptText& schema,
                                          const std::stop_token& stop) {
  // Nothing to do counts as success, without taking a connection.
  if (statements.empty()) return {};
  KAVRIN_TRY(conn, acquire(stop));
  // The statements name tables without a schema, so the schema must be selected on this same
  // connection before they run.
  KAVRIN_CHECK(use_schema(*conn, schema, stop));
  // One transaction: PostgreSQL's DDL is transactional, so a refused save changes nothing.
  KAVRIN_CHECK(conn->execute("BEGIN", {}, stop));
  for (const auto& sql : statements) {
    auto done = conn->execute(sql, {}, stop);
    // The first failure stops the loop. The rollback's own result is discarded so that the caller
    // gets the error of the statement that failed.
    if (!done.ok()) {
      (void)conn->execute("ROLLBACK", {}, stop);
      return std::move(done).take_error();
    }
  }
  KAVRIN_CHECK(conn->execute("COMMIT", {}, stop));
  return {};
}

}  // namespace kavrin::db::postgres
