/*
 * Maps DbType to its JSON spelling and dialect name, and reads it back from JSON. The switch in
 * db_type_json_text is the one table of JSON spellings: parsing and the error text both walk
 * kAllDbTypes and ask it.
 */
#include "models/records.hpp"

namespace kavrin {

std::string_view db_type_json_text(DbType t) {
  switch (t) {
    case DbType::MySQL: return "mySQL";
    case DbType::PostgreSQL: return "postgreSQL";
    case DbType::SQLServer: return "sqlServer";
    case DbType::SQLite: return "sqlite";
    case DbType::Oracle: return "oracle";
    case DbType::MongoDB: return "mongoDB";
  }
  return "mySQL";
}

std::string_view db_type_display_name(DbType t) {
  switch (t) {
    case DbType::MySQL: return "MySQL";
    case DbType::PostgreSQL: return "PostgreSQL";
    case DbType::SQLServer: return "SQLServer";
    case DbType::SQLite: return "SQLite";
    case DbType::Oracle: return "Oracle";
    case DbType::MongoDB: return "MongoDB";
  }
  return "MySQL";
}

// The match is exact and case-sensitive: "mySQL" is found, while "MySQL" and "mysql" give nullopt.
std::optional<DbType> db_type_from_json_text(std::string_view text) {
  for (DbType t : kAllDbTypes)
    if (db_type_json_text(t) == text) return t;
  return std::nullopt;
}

namespace {

template <class N>
Error unknown_variant(const N& n, std::string_view text) {
  std::string expected;
  for (DbType t : kAllDbTypes) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", db_type_json_text(t));
  }
  return make_error(fmt::format("unknown variant `{}`, expected one of {}{}", text, expected, n.where()));
}

}  // namespace

template <class N>
Status Codec<DbType>::read_any(const N& n, DbType& out) {
  using json_read::Kind;
  if (n.kind() == Kind::String) {
    auto t = db_type_from_json_text(n.get_string());
    if (!t) return unknown_variant(n, n.get_string());
    out = *t;
    return {};
  }
  // The key is checked before its value, so {"foo": 1} reports an unknown variant and {"mySQL": 1}
  // an invalid type. `out` is set only on success.
  if (n.kind() == Kind::Object && n.size() == 1) {
    // The externally tagged form of a unit variant: {"mySQL": null}.
    return n.for_each_member([&](std::string_view key, const N& value) -> Status {
      auto t = db_type_from_json_text(key);
      if (!t) return unknown_variant(value, key);
      if (value.kind() != Kind::Null) return json_read::invalid_type(value, "unit variant");
      out = *t;
      return {};
    });
  }
  return json_read::invalid_type(n, "enum DbType");
}

// The template's body is visible only here, yet the header's inline read overloads call it from
// other sources; without these two instantiations they would not link.
template Status Codec<DbType>::read_any(const json_read::DomNode&, DbType&);
template Status Codec<DbType>::read_any(const json_read::TextRef&, DbType&);

}  // namespace kavrin
