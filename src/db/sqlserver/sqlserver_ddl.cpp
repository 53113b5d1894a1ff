/*
 * Builds T-SQL text from table definitions, row edits and routine or view sources; nothing here
 * talks to the server. Names pass through quote_bracket and values through value_to_sql_literal,
 * while column defaults, lengths and unrecognised type names are inserted as given. CREATE and
 * ALTER share map_type_to_sqlserver, so two definitions count as different only when their mapped
 * types differ. The statements of an ALTER depend on their order: each is written for the state
 * the ones before it leave behind.
 */
#include "db/sqlserver/sqlserver_ddl.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/edit_values.hpp"
#include "db/utils.hpp"
#include "models/json_writer.hpp"

namespace kavrin::sqlserver {

namespace {

// The returned view may point into the argument, so it must not outlive it.
std::string_view schema_or_default(const OptText& schema) { return schema ? std::string_view(*schema) : kDefaultSchema; }

std::string qualified_name(const OptText& schema, std::string_view name) {
  return quote_bracket(schema_or_default(schema)) + "." + quote_bracket(name);
}

// The N prefix keeps characters outside the database's code page; O'Brien becomes N'O''Brien'.
std::string unicode_literal(std::string_view text) { return "N'" + escape_single_quotes(text) + "'"; }

std::string compact_json(const Json& value) {
  JsonWriter w;
  w.value(value);
  return std::move(w).str();
}

// Letters, digits and "_" stay; anything else becomes "_", so the name can
// follow "@" in a T-SQL variable.
std::string variable_suffix(std::string_view name) {
  // "order-items 2" gives "order_items_2". The loop works on bytes, so a two-byte UTF-8 letter
  // turns into two underscores.
  std::string out(name);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

// Sorting makes the statement text the same for equal maps, whatever order ValueMap iterates in.
std::vector<std::string> sorted_keys(const ValueMap& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool is_serial_type(std::string_view type_name) {
  const std::string upper = text::to_upper(type_name);
  return upper == "SERIAL" || upper == "BIGSERIAL";
}

const char* nullability(const TableColumn& c) { return c.is_nullable ? "NULL" : "NOT NULL"; }

// Keeps the order of the columns, which becomes the order of the key and counts when
// build_alter_statements compares two keys.
std::vector<std::string> primary_key_names(const std::vector<TableColumn>& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns)
    if (c.is_primary_key) names.push_back(c.name);
  return names;
}

std::string bracket_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_bracket(names[i]);
  }
  return out;
}

// Drops the table's primary-key constraint, whatever the server named it.
std::string drop_primary_key_statement(const OptText& schema, std::string_view table) {
  std::string table_name = qualified_name(schema, table);
  std::string var = "@pk_" + variable_suffix(table);
  // The constraint's name is known only on the server, so the ALTER is assembled there and run by
  // EXEC, with REPLACE doubling any "]" in the name. The table name appears twice with different
  // needs: as a literal of its own for OBJECT_ID, and with doubled quotes inside the EXEC string.
  // Without a primary key the variable stays NULL and nothing runs.
  return fmt::format(
      "DECLARE {0} NVARCHAR(256); SELECT TOP 1 {0} = name FROM sys.key_constraints WHERE type = 'PK' AND "
      "parent_object_id = OBJECT_ID({1}); IF {0} IS NOT NULL EXEC(N'ALTER TABLE {2} DROP CONSTRAINT [' + "
      "REPLACE({0}, N']', N']]') + N']')",
      var, unicode_literal(table_name), escape_single_quotes(table_name));
}

// Drops the default constraint of one column, whatever the server named it.
// A column with a default cannot be dropped or given another default before it.
std::string drop_default_statement(const OptText& schema, std::string_view table, std::string_view column) {
  std::string table_name = qualified_name(schema, table);
  // The column is part of the variable's name because generate_table_sql_text can join several of
  // these statements into one script, where @df_price and @df_stock can both be declared.
  std::string var = "@df_" + variable_suffix(column);
  return fmt::format(
      "DECLARE {0} NVARCHAR(256); SELECT TOP 1 {0} = dc.name FROM sys.default_constraints dc JOIN sys.columns col "
      "ON dc.parent_object_id = col.object_id AND dc.parent_column_id = col.column_id WHERE dc.parent_object_id = "
      "OBJECT_ID({1}) AND col.name = {2}; IF {0} IS NOT NULL EXEC(N'ALTER TABLE {3} DROP CONSTRAINT [' + "
      "REPLACE({0}, N']', N']]') + N']')",
      var, unicode_literal(table_name), unicode_literal(column), escape_single_quotes(table_name));
}

}  // namespace

// Turns a JSON value into a literal that can stand in a statement. For a binary column, a string
// that hex_literal_bytes accepts becomes an unquoted 0x literal; a string it rejects falls through
// to the switch and is written as quoted text.
std::string value_to_sql_literal(const Json& value, bool binary_column) {
  if (binary_column && value.is_string()) {
    // Only hex digits reach the statement: the bytes are written out again.
    if (auto bytes = hex_literal_bytes(value.get_ref<const std::string&>())) return "0x" + bytes_to_hex(*bytes);
  }
  switch (value.type()) {
    case Json::value_t::null: return "NULL";
    case Json::value_t::boolean: return value.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return compact_json(value);
    case Json::value_t::string: return unicode_literal(value.get_ref<const std::string&>());
    // Arrays and objects are stored as their JSON text, quoted like a string.
    default: return unicode_literal(compact_json(value));
  }
}

// Matches the type name without regard to case and fills in a length where one is needed:
// "varchar" with "50" gives NVARCHAR(50), without a length NVARCHAR(255). The length is pasted in
// unchecked, so "10,2" works for DECIMAL as it stands.
std::string map_type_to_sqlserver(std::string_view type_name, const OptText& length) {
  std::string upper = text::to_upper(type_name);
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), upper) != names.end();
  };
  if (is({"TEXT", "STRING", "VARCHAR", "NVARCHAR"})) {
    // Tested before the general case, which would otherwise write NVARCHAR(-1) for a length of
    // "-1".
    if (length && (*length == "-1" || text::iequals_ascii(*length, "max"))) return "NVARCHAR(MAX)";
    return fmt::format("NVARCHAR({})", length ? *length : "255");
  }
  if (is({"CHAR", "NCHAR"})) return fmt::format("NCHAR({})", length ? *length : "1");
  if (is({"INT", "INTEGER"})) return "INT";
  if (is({"BIGINT"})) return "BIGINT";
  if (is({"SMALLINT"})) return "SMALLINT";
  if (is({"TINYINT"})) return "TINYINT";
  if (is({"BIT", "BOOL", "BOOLEAN"})) return "BIT";
  if (is({"REAL", "FLOAT", "DOUBLE"})) return "FLOAT";
  if (is({"DECIMAL", "NUMERIC"})) return fmt::format("DECIMAL({})", length ? *length : "18,2");
  if (is({"MONEY"})) return "MONEY";
  if (is({"DATE"})) return "DATE";
  if (is({"TIME"})) return "TIME";
  if (is({"DATETIME", "DATETIME2", "TIMESTAMP"})) return "DATETIME2";
  if (is({"SMALLDATETIME"})) return "SMALLDATETIME";
  if (is({"UNIQUEIDENTIFIER"})) return "UNIQUEIDENTIFIER";
  if (is({"XML"})) return "XML";
  if (is({"BLOB", "BINARY", "VARBINARY"})) return "VARBINARY(MAX)";
  // The designer's other types: JSON is text to this server, and the serial types are integers
  // that count (IDENTITY, see get_create_table_sql).
  if (is({"JSON"})) return "NVARCHAR(MAX)";
  if (is({"SERIAL"})) return "INT";
  if (is({"BIGSERIAL"})) return "BIGINT";
  // Names not listed above pass through in their original spelling, without the length.
  return std::string(type_name);
}

// With a catalog the name has three parts and reaches that database from any other; without one it
// resolves in the connection's current database.
std::string row_edit_table_name(std::string_view table, const OptText& catalog, const OptText& schema) {
  std::string name = qualified_name(schema, table);
  if (catalog) return quote_bracket(*catalog) + "." + name;
  return name;
}

std::string build_insert_statement(std::string_view table, const ValueMap& row, const OptText& catalog,
                                   const OptText& schema, const BinaryColumns& binary) {
  std::string columns, values;
  bool first = true;
  // Both lists grow in the same pass, which keeps each value at its column's position: b = 2 and a
  // = null give ([a], [b]) VALUES (NULL, 2).
  for (const auto& key : sorted_keys(row)) {
    if (!first) {
      columns += ", ";
      values += ", ";
    }
    first = false;
    columns += quote_bracket(key);
    values += value_to_sql_literal(row.at(key), binary.contains(key));
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", row_edit_table_name(table, catalog, schema), columns, values);
}

std::string build_update_statement(std::string_view table, const ValueMap& primary_keys, std::string_view column,
                                   const Json& value, const OptText& catalog, const OptText& schema,
                                   const BinaryColumns& binary) {
  std::string condition;
  // Joins the key columns with AND, so a composite key must match in full. The map must not be
  // empty: the statement would then end at WHERE, which the server rejects.
  for (const auto& key : sorted_keys(primary_keys)) {
    if (!condition.empty()) condition += " AND ";
    condition += quote_bracket(key) + " = " + value_to_sql_literal(primary_keys.at(key), binary.contains(key));
  }
  return fmt::format("UPDATE {} SET {} = {} WHERE {}", row_edit_table_name(table, catalog, schema),
                     quote_bracket(column), value_to_sql_literal(value, binary.contains(std::string(column))), condition);
}

std::string get_create_table_sql(const TableDefinition& definition) {
  std::vector<std::string> parts;
  for (const auto& c : definition.columns) {
    std::string part = quote_bracket(c.name) + " " + map_type_to_sqlserver(c.data_type, c.length);
    if (c.is_auto_increment || is_serial_type(c.data_type)) part += " IDENTITY(1,1)";
    part += c.is_nullable ? " NULL" : " NOT NULL";
    // The default is an SQL expression and is not quoted, so a text default must bring its own
    // quotes.
    if (c.default_value) part += " DEFAULT " + *c.default_value;
    parts.push_back(std::move(part));
  }
  auto keys = primary_key_names(definition.columns);
  // Written as a table constraint, because a key over several columns cannot be declared on a
  // single column.
  if (!keys.empty()) parts.push_back("PRIMARY KEY (" + bracket_list(keys) + ")");
  return fmt::format("CREATE TABLE {} (\n    {}\n)", qualified_name(definition.schema, definition.name),
                     fmt::join(parts, ",\n    "));
}

// Lists the statements that turn the old definition into the new one: table rename, dropped
// columns, then each new column in turn, and the primary key last. Equal definitions give an empty
// list.
std::vector<std::string> build_alter_statements(const TableDefinition& old_definition,
                                                const TableDefinition& new_definition) {
  const auto& old_columns = old_definition.columns;
  const auto& new_columns = new_definition.columns;
  const OptText& schema = new_definition.schema;
  const std::string& table = new_definition.name;
  std::string table_name = qualified_name(schema, table);
  std::vector<std::string> out;

  // Comes first because the later statements address the table by its new name.
  if (!old_definition.name.empty() && old_definition.name != new_definition.name) {
    // The old name is qualified and bracketed so it resolves; the new one is passed bare, since
    // sp_rename would take brackets as part of the name.
    out.push_back(fmt::format("EXEC sp_rename {}, {}",
                              unicode_literal(qualified_name(old_definition.schema ? old_definition.schema : schema,
                                                             old_definition.name)),
                              unicode_literal(new_definition.name)));
  }

  // Runs parallel to new_columns: entry i is the old column that new column i carries on, or null
  // when it is an addition.
  const auto continued = continued_columns(old_columns, new_columns);
  // Drops precede the additions, so a new column may reuse the name of a dropped one.
  for (const TableColumn* old_col : dropped_columns(old_columns, continued)) {
    if (old_col->default_value) out.push_back(drop_default_statement(schema, table, old_col->name));
    out.push_back(fmt::format("ALTER TABLE {} DROP COLUMN {}", table_name, quote_bracket(old_col->name)));
  }

  for (size_t i = 0; i < new_columns.size(); ++i) {
    const TableColumn& col = new_columns[i];
    std::string type = map_type_to_sqlserver(col.data_type, col.length);
    const TableColumn* old_col = continued[i];
    // The rename precedes the other changes to this column, which use col.name.
    if (old_col && old_col->name != col.name) {
      out.push_back(fmt::format("EXEC sp_rename {}, {}, N'COLUMN'",
                                unicode_literal(table_name + "." + quote_bracket(old_col->name)),
                                unicode_literal(col.name)));
    }
    if (!old_col) {
      std::string add = fmt::format("ALTER TABLE {} ADD {} {} {}", table_name, quote_bracket(col.name), type,
                                    nullability(col));
      // The default goes into the same ALTER, because a NOT NULL column added to a table with rows
      // needs a value for them.
      if (col.default_value) add += " DEFAULT " + *col.default_value;
      out.push_back(std::move(add));
      continue;
    }
    // Compares mapped types, so INTEGER against INT, or VARCHAR against NVARCHAR of equal length,
    // causes no ALTER.
    if (type != map_type_to_sqlserver(old_col->data_type, old_col->length) ||
        col.is_nullable != old_col->is_nullable) {
      out.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} {} {}", table_name, quote_bracket(col.name), type,
                                nullability(col)));
    }
    // A default is a constraint that cannot be edited in place, so a changed one is dropped and
    // added anew.
    if (col.default_value != old_col->default_value) {
      if (old_col->default_value) out.push_back(drop_default_statement(schema, table, col.name));
      if (col.default_value)
        out.push_back(fmt::format("ALTER TABLE {} ADD DEFAULT {} FOR {}", table_name, *col.default_value,
                                  quote_bracket(col.name)));
    }
  }

  // The old key is put in terms of the new names first, so renaming key column id to order_id does
  // not by itself rebuild the key.
  auto old_keys = old_key_under_new_names(old_columns, new_columns, continued);
  auto new_keys = primary_key_names(new_columns);
  if (old_keys != new_keys) {
    // The old key goes first, as a table can have only one primary key.
    if (!old_keys.empty()) out.push_back(drop_primary_key_statement(schema, table));
    if (!new_keys.empty())
      out.push_back(fmt::format("ALTER TABLE {} ADD PRIMARY KEY ({})", table_name, bracket_list(new_keys)));
  }
  return out;
}

std::string generate_table_sql_text(const std::optional<TableDefinition>& old_definition,
                                    const TableDefinition& new_definition) {
  if (!old_definition) return get_create_table_sql(new_definition);
  // Separators stand only between statements, so there is no trailing ";", and no changes give an
  // empty string.
  return fmt::format("{}", fmt::join(build_alter_statements(*old_definition, new_definition), ";\n"));
}

std::string object_definition_query(std::string_view schema, std::string_view name) {
  std::string dotted = std::string(schema) + "." + std::string(name);
  // OBJECT_DEFINITION returns NULL for an object that is absent or not visible to the login, so
  // the query still gives one row.
  return fmt::format("SELECT OBJECT_DEFINITION(OBJECT_ID('{}')) as Definition", escape_single_quotes(dotted));
}

std::string build_create_or_alter(std::string_view definition, std::string_view kind, const OptText& schema,
                                  std::string_view name) {
  std::string_view body = text::trim_unicode(definition);
  // Tested before the plain CREATE below, which would otherwise turn it into "CREATE OR ALTER OR
  // ALTER".
  if (text::to_upper(body).starts_with("CREATE OR ALTER")) return std::string(body);
  // Skips the six letters of CREATE and keeps the rest: "create view v" becomes "CREATE OR ALTER
  // view v". The name in the text stands; schema and name are not used.
  if (text::starts_with_ascii_ci(body, "CREATE")) return "CREATE OR ALTER" + std::string(body.substr(6));
  // A bare body gets its header here: "SELECT 1 AS n" with kind "view", schema sales and name v
  // becomes CREATE OR ALTER VIEW [sales].[v] AS, followed by the body on a new line.
  return fmt::format("CREATE OR ALTER {} {} AS\n{}", text::to_upper(kind), qualified_name(schema, name), body);
}

}  // namespace kavrin::sqlserver
