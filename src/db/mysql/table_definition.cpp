#include <algorithm>
#include <charconv>
#include <map>

#include "common/text.hpp"
#include "db/mysql/backend.hpp"
#include "db/mysql/catalog_assembly.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

namespace {

constexpr std::string_view kCollation =
    "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_NAME = ? AND TABLE_SCHEMA = ?";
constexpr std::string_view kColumns =
    "SELECT COLUMN_NAME as column_name, DATA_TYPE as data_type, COLUMN_TYPE as column_type, "
    "IS_NULLABLE as is_nullable, COLUMN_DEFAULT as column_default, "
    "CHARACTER_MAXIMUM_LENGTH as character_maximum_length, NUMERIC_PRECISION as numeric_precision, "
    "NUMERIC_SCALE as numeric_scale, COLUMN_COMMENT as column_comment, COLUMN_KEY as column_key, "
    "EXTRA as extra, COLLATION_NAME as collation_name FROM information_schema.COLUMNS "
    "WHERE TABLE_NAME = ? AND TABLE_SCHEMA = ? ORDER BY ORDINAL_POSITION";
constexpr std::string_view kIndexes =
    "SELECT INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME, INDEX_TYPE FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";
constexpr std::string_view kForeignKeys =
    "SELECT kcu.CONSTRAINT_NAME, kcu.COLUMN_NAME, kcu.ORDINAL_POSITION, "
    "kcu.REFERENCED_TABLE_NAME, kcu.REFERENCED_COLUMN_NAME, rc.UPDATE_RULE, rc.DELETE_RULE "
    "FROM information_schema.KEY_COLUMN_USAGE kcu JOIN information_schema.REFERENTIAL_CONSTRAINTS rc "
    "ON kcu.CONSTRAINT_NAME = rc.CONSTRAINT_NAME AND kcu.TABLE_SCHEMA = rc.CONSTRAINT_SCHEMA "
    "AND kcu.TABLE_NAME = rc.TABLE_NAME WHERE kcu.TABLE_SCHEMA = ? AND kcu.TABLE_NAME = ? "
    "ORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION";

// MariaDB keeps a JSON column as longtext with a column check json_valid(`name`) named after the
// column; a column clause that says longtext would drop the check.
constexpr std::string_view kColumnChecks =
    "SELECT CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
    "WHERE CONSTRAINT_SCHEMA = ? AND TABLE_NAME = ? AND LEVEL = 'Column'";

using catalog::cell;
using catalog::Reading;

std::optional<int64_t> read_number(const OptBytes& v) {
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// The text inside the outermost parentheses of a column type: "'a','b'" of enum('a','b').
std::optional<std::string> inside_parentheses(std::string_view type, bool outermost) {
  const size_t open = type.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = outermost ? type.rfind(')') : type.find(')', open);
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return std::string(type.substr(open + 1, close - open - 1));
}

TableColumn column_from(const TextResult& r, const std::vector<OptBytes>& row, bool mariadb) {
  auto text = [&](std::string_view alias) { return catalog::read_text(cell(r, row, alias), Reading::Lenient); };
  auto optional = [&](std::string_view alias) {
    return catalog::read_optional(cell(r, row, alias), Reading::Lenient);
  };
  TableColumn c;
  c.name = text("column_name");
  const std::string column_type = text("column_type");
  const std::string lower_type = text::ascii_lower(column_type);
  c.data_type = text("data_type");
  // DATA_TYPE drops the attributes that make the type; keep them so the DDL made from it is the same type.
  if (lower_type.find(" unsigned") != std::string::npos) c.data_type += " unsigned";
  if (lower_type.find(" zerofill") != std::string::npos) c.data_type += " zerofill";
  c.is_nullable = text("is_nullable") == "YES";
  c.is_primary_key = text("column_key") == "PRI";
  const std::string extra = text("extra");
  c.is_auto_increment = extra.find("auto_increment") != std::string::npos;
  // "VIRTUAL GENERATED" and "STORED GENERATED"; older MariaDB says "VIRTUAL" or
  // "PERSISTENT". MySQL's "DEFAULT_GENERATED" is an expression default, not a computed column.
  const std::string upper_extra = text::ascii_upper(extra);
  if (upper_extra.find("VIRTUAL GENERATED") != std::string::npos || upper_extra == "VIRTUAL") {
    c.generated = "VIRTUAL";
  } else if (upper_extra.find("STORED GENERATED") != std::string::npos || upper_extra == "PERSISTENT" ||
             upper_extra == "STORED") {
    c.generated = "STORED";
  }
  c.default_value = optional("column_default");
  // MariaDB writes a nullable column's lack of a default as the bare word NULL (a text default
  // comes quoted there); MySQL answers SQL NULL, and its bare NULL is the text 'NULL'.
  if (mariadb && c.default_value == "NULL") c.default_value.reset();
  c.comment = optional("column_comment");
  c.collation = optional("collation_name");

  // The length is what the server's own type text holds in parentheses, so a column the user did
  // not change is written back as the same type: int(11), decimal(10,2), enum('a','b'). The
  // precision and character length columns name no length of the type (22 for a double, 65535
  // for a text, 4294967295 for a JSON column) and would make DDL the server refuses.
  const std::string bare = text::ascii_lower(text("data_type"));
  c.length = inside_parentheses(column_type, bare == "enum" || bare == "set");
  return c;
}

std::string strict_text(const TextResult& r, const std::vector<OptBytes>& row, std::string_view column,
                        std::string_view fallback = {}) {
  return catalog::read_optional(cell(r, row, column), Reading::TextOnly).value_or(std::string(fallback));
}

// Names JSON the longtext columns that MariaDB made of a JSON type, so that a change of the
// column writes JSON again. Servers without column checks (MySQL has a JSON type of its own)
// answer with an error, which leaves the columns as read.
void mark_json_columns(MySqlPool& pool, const std::string& database, std::string_view table,
                       std::vector<TableColumn>& columns, const std::stop_token& stop) {
  const bool any_longtext = std::any_of(columns.begin(), columns.end(),
                                        [](const TableColumn& c) { return text::ascii_lower(c.data_type) == "longtext"; });
  if (!any_longtext) return;
  const std::vector<OptBytes> params{database, std::string(table)};
  auto checks = pool.query_bound(kColumnChecks, params, stop);
  if (!checks.ok()) return;
  for (const auto& row : checks->rows) {
    const std::string name = catalog::read_text(cell(*checks, row, "CONSTRAINT_NAME"), Reading::Lenient);
    const std::string clause = catalog::read_text(cell(*checks, row, "CHECK_CLAUSE"), Reading::Lenient);
    for (TableColumn& c : columns) {
      if (c.name == name && text::ascii_lower(c.data_type) == "longtext" && clause == "json_valid(" + quote_backtick(name) + ")") {
        c.data_type = "json";
      }
    }
  }
}

}  // namespace

Result<TableDefinition> MySqlDatabase::get_table_definition(std::string_view table, OptText catalog, OptText schema,
                                                            std::stop_token stop) {
  const std::string database = catalog ? *catalog : schema ? *schema : database_ ? *database_ : "mysql";
  const std::vector<OptBytes> params{std::string(table), database};
  TableDefinition definition;
  definition.name = std::string(table);
  if (auto collation = pool_->query_bound(kCollation, params, stop); collation.ok() && !collation->rows.empty()) {
    definition.collation =
        catalog::read_optional(cell(*collation, collation->rows.front(), "TABLE_COLLATION"), Reading::TextOnly);
  }
  KAVRIN_TRY(columns, pool_->query_bound(kColumns, params, stop));
  for (const auto& row : columns.rows) definition.columns.push_back(column_from(columns, row, version_.is_mariadb));
  mark_json_columns(*pool_, database, table, definition.columns, stop);
  definition.catalog = std::move(catalog);
  definition.schema = std::move(schema);
  return definition;
}

Result<TableIndexInfo> MySqlDatabase::get_table_indexes(std::string_view table, OptText catalog, OptText schema,
                                                        std::stop_token stop) {
  const std::string database = catalog ? *catalog : schema ? *schema : database_ ? *database_ : std::string();
  const std::vector<OptBytes> params{database, std::string(table)};
  KAVRIN_TRY(index_rows, pool_->query_bound(kIndexes, params, stop));
  std::map<std::string, TableIndex> indexes;  // byte order of the name
  for (const auto& row : index_rows.rows) {
    std::string name = strict_text(index_rows, row, "INDEX_NAME");
    const auto non_unique = read_number(cell(index_rows, row, "NON_UNIQUE"));
    auto [it, added] = indexes.try_emplace(name);
    if (added) {
      it->second.name = name;
      it->second.index_type = name == "PRIMARY" ? "PRIMARY" : (non_unique && *non_unique == 0) ? "UNIQUE" : "INDEX";
      it->second.method = strict_text(index_rows, row, "INDEX_TYPE");
    }
    it->second.columns.push_back(strict_text(index_rows, row, "COLUMN_NAME"));
  }
  KAVRIN_TRY(key_rows, pool_->query_bound(kForeignKeys, params, stop));
  std::map<std::string, TableForeignKey> keys;
  for (const auto& row : key_rows.rows) {
    std::string name = strict_text(key_rows, row, "CONSTRAINT_NAME");
    auto [it, added] = keys.try_emplace(name);
    if (added) {
      it->second.name = name;
      it->second.referenced_table = strict_text(key_rows, row, "REFERENCED_TABLE_NAME");
      it->second.on_update = strict_text(key_rows, row, "UPDATE_RULE", "RESTRICT");
      it->second.on_delete = strict_text(key_rows, row, "DELETE_RULE", "RESTRICT");
    }
    it->second.columns.push_back(strict_text(key_rows, row, "COLUMN_NAME"));
    it->second.referenced_columns.push_back(strict_text(key_rows, row, "REFERENCED_COLUMN_NAME"));
  }
  TableIndexInfo info;
  for (auto& [name, index] : indexes) info.indexes.push_back(std::move(index));
  for (auto& [name, key] : keys) info.foreign_keys.push_back(std::move(key));
  return info;
}

}  // namespace kavrin::mysql
