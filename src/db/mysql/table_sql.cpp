#include "db/mysql/table_sql.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

std::optional<std::string> val_to_opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

std::string object_reference(std::string_view name, const OptText& catalog, const OptText& schema) {
  const OptText& qualifier = catalog ? catalog : schema;
  if (qualifier) return quote_backtick(*qualifier) + "." + quote_backtick(name);
  return quote_backtick(name);
}

namespace {

// Splits "int unsigned zerofill" into "int" and " unsigned zerofill".
std::pair<std::string_view, std::string_view> split_type_attributes(std::string_view type) {
  const std::string lower = text::ascii_lower(type);
  size_t cut = std::string::npos;
  for (std::string_view word : {" unsigned", " signed", " zerofill"}) {
    const size_t at = lower.find(word);
    if (at != std::string::npos && at < cut) cut = at;
  }
  if (cut == std::string::npos) return {type, {}};
  return {type.substr(0, cut), type.substr(cut)};
}

std::vector<std::string> key_columns(const TableDefinition& d) {
  std::vector<std::string> key;
  for (const auto& c : d.columns) {
    if (c.is_primary_key) key.push_back(c.name);
  }
  return key;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote_backtick(n);
  }
  return out;
}

bool column_changed(const TableColumn& a, const TableColumn& b) {
  return a.data_type != b.data_type || a.length != b.length || a.is_nullable != b.is_nullable ||
         a.is_auto_increment != b.is_auto_increment || a.default_value != b.default_value || a.comment != b.comment;
}

}  // namespace

namespace {

// The designer offers one list of types for every kind; these are the ones MySQL spells otherwise.
// SERIAL keeps MySQL's meaning (BIGINT UNSIGNED, counting) without the extra UNIQUE index the alias
// adds beside the key the designer makes of it.
struct MappedType {
  std::string base;
  std::string attributes;
  bool counts = false;
};

MappedType mysql_type(std::string_view base, std::string_view attributes) {
  const std::string upper = text::ascii_upper(text::trim_unicode(base));
  if (upper == "SERIAL") return {"BIGINT", " UNSIGNED" + std::string(attributes), true};
  if (upper == "BIGSERIAL") return {"BIGINT", std::string(attributes), true};
  return {std::string(base), std::string(attributes), false};
}

// Whether the type takes a "(...)" after its name. A precision read from the catalog (22 for a
// double, 65535 for a text) is no length: DOUBLE takes a precision only with its scale, and the
// date, JSON and sized text and blob types take none. Types not listed keep what they are given.
bool takes_length(std::string_view base, std::string_view length) {
  static const std::unordered_set<std::string> kNone = {
      "date",     "json",       "tinytext", "mediumtext", "longtext", "tinyblob", "mediumblob",
      "longblob", "bool",       "boolean",  "geometry",   "point",    "linestring", "polygon",
      "uuid",     "inet4",      "inet6"};
  const std::string lower = text::ascii_lower(text::trim_unicode(base));
  if (kNone.contains(lower)) return false;
  if (lower == "double" || lower == "double precision" || lower == "real") {
    return length.find(',') != std::string_view::npos;
  }
  return true;
}

bool is_null_literal(const OptText& value) { return value && text::iequals_ascii(text::trim_unicode(*value), "NULL"); }

}  // namespace

namespace {

// The clause of a column, with UNIQUE when the column is one of the designer's counting aliases
// (SERIAL, BIGSERIAL) and no key of the table starts with it: the server wants every counting
// column to lead a key, and its own SERIAL carries a UNIQUE key for that. `had_own_key`: the
// old column already counted outside the key, so it holds a key of its own.
std::string clause_of(const TableColumn& c, const std::vector<std::string>& key, bool had_own_key) {
  const auto [written_base, written_attributes] = split_type_attributes(c.data_type);
  const MappedType type = mysql_type(written_base, written_attributes);
  std::string out = quote_backtick(c.name) + " " + type.base;
  if (c.length && !c.length->empty() && *c.length != "0" && takes_length(type.base, *c.length)) {
    out += "(" + *c.length + ")";
  }
  out += type.attributes;
  if (!c.is_nullable) out += " NOT NULL";
  if (c.is_auto_increment || type.counts) out += " AUTO_INCREMENT";
  const bool leads_key = !key.empty() && key.front() == c.name;
  if (type.counts && !leads_key && !had_own_key) out += " UNIQUE";
  // The catalog reads a nullable column's missing default as the text NULL; a column that
  // becomes NOT NULL cannot keep it.
  const bool default_allowed = c.is_nullable || !is_null_literal(c.default_value);
  if (default_allowed && c.default_value && !c.default_value->empty()) out += " DEFAULT " + *c.default_value;
  if (c.comment && !c.comment->empty()) out += " COMMENT '" + escape_single_quotes(*c.comment) + "'";
  return out;
}

}  // namespace

std::string column_clause(const TableColumn& c) { return clause_of(c, {c.name}, false); }

std::string get_create_table_sql(const TableDefinition& d) {
  std::vector<std::string> clauses;
  const auto key = key_columns(d);
  for (const auto& c : d.columns) clauses.push_back(clause_of(c, key, false));
  if (!key.empty()) clauses.push_back("PRIMARY KEY (" + quoted_list(key) + ")");
  return "CREATE TABLE " + quote_backtick(d.name) + " (" + fmt::format("{}", fmt::join(clauses, ", ")) + ")";
}

std::vector<std::string> get_alter_table_sql(const TableDefinition& old_d, const TableDefinition& new_d) {
  const auto continued = continued_columns(old_d.columns, new_d.columns);
  const auto old_key = old_key_under_new_names(old_d.columns, new_d.columns, continued);
  const auto new_key = key_columns(new_d);
  const bool key_changed = old_key != new_key;
  const std::vector<std::string> old_key_names = key_columns(old_d);

  // Every change of one save is a clause of one ALTER TABLE: the server applies the statement
  // whole or not at all, and checks the key of a counting column only against the end state.
  std::vector<std::string> clauses;
  if (key_changed && !old_key.empty()) clauses.push_back("DROP PRIMARY KEY");
  for (const TableColumn* c : dropped_columns(old_d.columns, continued)) {
    clauses.push_back("DROP COLUMN " + quote_backtick(c->name));
  }
  for (size_t i = 0; i < new_d.columns.size(); ++i) {
    const TableColumn& c = new_d.columns[i];
    const TableColumn* old = continued[i];
    if (!old) {
      clauses.push_back("ADD COLUMN " + clause_of(c, new_key, false));
      continue;
    }
    const bool had_own_key =
        old->is_auto_increment && (old_key_names.empty() || old_key_names.front() != old->name);
    if (old->name != c.name) {
      // CHANGE renames on every server version and keeps the rows.
      clauses.push_back("CHANGE COLUMN " + quote_backtick(old->name) + " " + clause_of(c, new_key, had_own_key));
    } else if (column_changed(*old, c)) {
      clauses.push_back("MODIFY COLUMN " + clause_of(c, new_key, had_own_key));
    }
  }
  if (key_changed && !new_key.empty()) clauses.push_back("ADD PRIMARY KEY (" + quoted_list(new_key) + ")");
  if (old_d.name != new_d.name) clauses.push_back("RENAME TO " + quote_backtick(new_d.name));
  if (clauses.empty()) return {};
  return {"ALTER TABLE " + quote_backtick(old_d.name) + " " + fmt::format("{}", fmt::join(clauses, ", "))};
}

}  // namespace kavrin::mysql
