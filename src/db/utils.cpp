/*
 * Small helpers for classifying queries, comparing an old and a new column list, and quoting SQL
 * names and text. The comparison starts with continued_columns, which gives each new column a
 * pointer to the old one it carries on, or null. dropped_columns and old_key_under_new_names take
 * that result and compare addresses, so they need the very same old_columns vector, neither copied
 * nor changed in between.
 */
#include "db/utils.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace kavrin {

QueryInfo parse_query(std::string_view query, std::optional<std::string> table_hint) {
  QueryInfo info;
  info.upper_query = text::to_upper(text::trim_unicode(query));
  static constexpr std::string_view kReads[] = {"SELECT", "SHOW", "DESCRIBE", "EXPLAIN", "WITH", "PRAGMA"};
  for (auto keyword : kReads) {
    if (info.upper_query.starts_with(keyword)) {
      info.is_read = true;
      break;
    }
  }
  // A hint wins over the name in the text and is used unchanged.
  if (table_hint) {
    info.table_name = std::move(table_hint);
  } else if (info.is_read && info.upper_query.starts_with("SELECT * FROM ")) {
    // Split from the original query, not the upper-cased one, so the name keeps its case: "select
    // * from [Users];" gives "Users".
    auto tokens = text::split_unicode_whitespace(query);
    if (tokens.size() >= 4) {
      std::string_view t = tokens[3];
      auto strip = [](char c) { return c == '"' || c == ';' || c == '[' || c == ']' || c == '`'; };
      while (!t.empty() && strip(t.front())) t.remove_prefix(1);
      while (!t.empty() && strip(t.back())) t.remove_suffix(1);
      info.table_name = std::string(t);
    }
  }
  return info;
}

// An empty string counts as missing, so the next candidate gets its turn.
std::optional<std::string> get_effective_context(std::optional<std::string> first, std::optional<std::string> second,
                                                 std::optional<std::string> third) {
  if (first && !first->empty()) return first;
  if (second && !second->empty()) return second;
  if (third && !third->empty()) return third;
  return std::nullopt;
}

std::string bytes_to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so the shift gives 0 to 15 for bytes above 0x7F as well; 0xAF becomes "af".
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::unordered_map<std::string, TableColumn> columns_by_name(const std::vector<TableColumn>& columns) {
  std::unordered_map<std::string, TableColumn> map;
  // Of several columns with one name, the last stays.
  for (const auto& c : columns) map.insert_or_assign(c.name, c);
  return map;
}

std::vector<const TableColumn*> continued_columns(const std::vector<TableColumn>& old_columns,
                                                  const std::vector<TableColumn>& new_columns) {
  std::vector<const TableColumn*> out(new_columns.size(), nullptr);
  std::vector<bool> taken(old_columns.size(), false);
  auto claim = [&](size_t at, const std::string& name) {
    for (size_t i = 0; i < old_columns.size(); ++i) {
      // An old column can be claimed only once. A name that finds no free match leaves the slot
      // null, which marks a new column.
      if (taken[i] || old_columns[i].name != name) continue;
      taken[i] = true;
      out[at] = &old_columns[i];
      return;
    }
  };
  // Renames claim first. With old column "a" and new columns "a" (no original name) and "b"
  // (originally "a"), "b" continues the old one and the new "a" counts as added; a single pass
  // would give it to "a".
  for (size_t i = 0; i < new_columns.size(); ++i) {
    if (new_columns[i].original_name) claim(i, *new_columns[i].original_name);
  }
  for (size_t i = 0; i < new_columns.size(); ++i) {
    if (!new_columns[i].original_name) claim(i, new_columns[i].name);
  }
  return out;
}

std::vector<const TableColumn*> dropped_columns(const std::vector<TableColumn>& old_columns,
                                                const std::vector<const TableColumn*>& continued) {
  std::vector<const TableColumn*> out;
  for (const auto& c : old_columns) {
    if (std::find(continued.begin(), continued.end(), &c) == continued.end()) out.push_back(&c);
  }
  return out;
}

// Lists the key in the order of the old columns. A renamed key column appears under its new name,
// a dropped one keeps its old name.
std::vector<std::string> old_key_under_new_names(const std::vector<TableColumn>& old_columns,
                                                 const std::vector<TableColumn>& new_columns,
                                                 const std::vector<const TableColumn*>& continued) {
  std::vector<std::string> key;
  for (const auto& c : old_columns) {
    if (!c.is_primary_key) continue;
    std::string name = c.name;
    for (size_t i = 0; i < continued.size() && i < new_columns.size(); ++i) {
      if (continued[i] == &c) name = new_columns[i].name;
    }
    key.push_back(std::move(name));
  }
  return key;
}

// Doubles the quotes inside but adds none around: O'Brien becomes O''Brien.
std::string escape_single_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// The order of the tests decides, as in SQLite's affinity rules: "POINT" contains "int" and is
// Integer, an empty type is Blob, and "decimal(10,2)" matches nothing and ends as Numeric.
TypeAffinity type_affinity(std::string_view declared_type) {
  const std::string t = text::ascii_lower(declared_type);
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("int")) return TypeAffinity::Integer;
  if (has("char") || has("clob") || has("text")) return TypeAffinity::Text;
  if (t.empty() || has("blob")) return TypeAffinity::Blob;
  if (has("real") || has("floa") || has("doub")) return TypeAffinity::Real;
  return TypeAffinity::Numeric;
}

namespace {
std::string quote_with(std::string_view name, char open, char close) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(open);
  for (char c : name) {
    out.push_back(c);
    // Only the closing character can end the name early, so only it is doubled: a]b in brackets
    // becomes [a]]b], while an inner [ stays single.
    if (c == close) out.push_back(close);
  }
  out.push_back(close);
  return out;
}
}  // namespace

std::string quote_backtick(std::string_view name) { return quote_with(name, '`', '`'); }
std::string quote_double(std::string_view name) { return quote_with(name, '"', '"'); }
std::string quote_bracket(std::string_view name) { return quote_with(name, '[', ']'); }

// A missing value gives the bare word NULL, an empty string gives ''.
std::string display_literal(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  return "'" + escape_single_quotes(*value) + "'";
}

}  // namespace kavrin
