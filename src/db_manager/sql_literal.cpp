#include "db_manager/sql_literal.hpp"

#include <algorithm>
#include <charconv>

#include "common/rfc3339.hpp"
#include "db/edit_values.hpp"
#include "db/utils.hpp"

namespace kavrin {
namespace {

bool is_mysql_binary(std::string_view type) {
  return type.find("BINARY") != std::string_view::npos || type.find("BLOB") != std::string_view::npos ||
         type == "GEOMETRY";
}

void append_hex_literal(std::string& out, std::string_view bytes) {
  out.append("X'").append(bytes_to_hex(bytes)).push_back('\'');
}

// MySQL: a TIMESTAMP is shown in UTC but read in the loading session's time
// zone, so it is written as the instant itself; a DATETIME has no zone and is
// written as the server's literal.
bool append_mysql_datetime(std::string& out, std::string_view type, std::string_view text) {
  auto sql = utc_rfc3339_to_sql(text);
  if (!sql) return false;  // zero dates and the like: the server's own text
  if (type != "TIMESTAMP") {
    append_sql_string(out, *sql, DbType::MySQL);
    return true;
  }
  auto instant = rfc3339::parse(text);
  if (!instant) return false;
  out.append("FROM_UNIXTIME(").append(std::to_string(instant->seconds));
  if (auto dot = sql->find('.'); dot != std::string::npos) out.append(*sql, dot);
  out.push_back(')');
  return true;
}

// PostgreSQL reads no signed or zero year: the shown astronomical year -43 is
// 44 BC, a year past 9999 loses its "+".
bool append_pg_dated(std::string& out, std::string_view text) {
  auto dated = pg_dated_text(text);
  if (!dated) return false;
  append_sql_string(out, *dated, DbType::PostgreSQL);
  return true;
}

void append_text_literal(std::string& out, DbType kind, std::string_view type, std::string_view text) {
  switch (kind) {
    case DbType::MySQL:
      if (type == "DATETIME" || type == "TIMESTAMP") {
        if (append_mysql_datetime(out, type, text)) return;
      } else if (is_mysql_binary(type)) {
        // A binary value is shown as text when it is UTF-8, else as "0x" and
        // its hex digits; a text literal carries the former's bytes exactly.
        if (auto bytes = hex_literal_bytes(text)) return append_hex_literal(out, *bytes);
      }
      break;
    case DbType::PostgreSQL:
      if (type == "BYTEA") {
        if (auto bytes = hex_literal_bytes(text)) {
          out.append("'\\x").append(bytes_to_hex(*bytes)).push_back('\'');
          return;
        }
      } else if (type == "DATE" || type == "TIMESTAMP" || type == "TIMESTAMPTZ") {
        if (append_pg_dated(out, text)) return;
      }
      break;
    case DbType::SQLite:
      if (type == "BLOB") {
        if (auto bytes = hex_literal_bytes(text)) return append_hex_literal(out, *bytes);
      }
      break;
    default: break;
  }
  append_sql_string(out, text, kind);
}

}  // namespace

void append_sql_string(std::string& out, std::string_view s, DbType kind) {
  // The client's own character set (utf8mb3 or latin1 by default) would change
  // or refuse what is not ASCII; the introducer keeps the UTF-8 bytes as they are.
  if (kind == DbType::MySQL && std::any_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; })) {
    out.append("_utf8mb4");
  }
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    // The clients that run the file drop a CR before a line feed (mariadb,
    // sqlite3) and end a line at a NUL (sqlite3): those go as the dialect's
    // escapes. MySQL reads a backslash in a literal as an escape; its \n keeps
    // an INSERT on one line, its \Z a Ctrl-Z that Windows reads as a file's end.
    if (kind == DbType::MySQL) {
      switch (c) {
        case '\\': out.append("\\\\"); continue;
        case '\0': out.append("\\0"); continue;
        case '\r': out.append("\\r"); continue;
        case '\n': out.append("\\n"); continue;
        case '\x1a': out.append("\\Z"); continue;
        default: break;
      }
    } else if (kind == DbType::SQLite && (c == '\r' || c == '\0')) {
      out.append(c == '\r' ? "' || char(13) || '" : "' || char(0) || '");
      continue;
    }
    out.push_back(c);
  }
  out.push_back('\'');
}

void append_sqlite_text_bytes(std::string& out, std::string_view bytes) {
  out.append("CAST(X'").append(bytes_to_hex(bytes)).append("' AS TEXT)");
}

LiteralValue literal_value(const CellView& cell, std::string& scratch) {
  using K = LiteralValue::Kind;
  switch (cell.kind) {
    case CellTag::Null: return {};
    case CellTag::Bool: return {K::Boolean, cell.boolean(), {}};
    case CellTag::Int: scratch = std::to_string(cell.integer()); return {K::Number, false, scratch};
    case CellTag::UInt: scratch = std::to_string(cell.unsigned_integer()); return {K::Number, false, scratch};
    case CellTag::Double:
      scratch.clear();
      append_json_double(scratch, cell.real());
      if (scratch == "null") return {};  // not finite
      return {K::Number, false, scratch};
    case CellTag::Text: return {K::Text, false, cell.text};
    case CellTag::Json: return {K::Json, false, cell.text};
    case CellTag::NotUtf8: return {K::NotUtf8, false, cell.text};
  }
  return {};
}

LiteralValue literal_value(const Json& value, std::string& scratch) {
  using K = LiteralValue::Kind;
  if (value.is_null()) return {};
  if (value.is_boolean()) return {K::Boolean, value.get<bool>(), {}};
  if (value.is_string()) return {K::Text, false, value.get_ref<const std::string&>()};
  JsonWriter w;
  w.value(value);
  scratch = std::move(w).str();
  if (value.is_number()) return scratch == "null" ? LiteralValue{} : LiteralValue{K::Number, false, scratch};
  return {K::Json, false, scratch};
}

void append_sql_literal(std::string& out, DbType kind, std::string_view column_type, const LiteralValue& v) {
  using K = LiteralValue::Kind;
  switch (v.kind) {
    case K::Null: out.append("NULL"); return;
    case K::Boolean:
      // PostgreSQL takes no integer for a boolean column.
      if (kind == DbType::PostgreSQL) out.append(v.boolean ? "TRUE" : "FALSE");
      else out.push_back(v.boolean ? '1' : '0');
      return;
    case K::Number:
      // PostgreSQL reads -0 as the integer 0, which has no sign: a float's
      // negative zero is written as the text it reads back from.
      if (kind == DbType::PostgreSQL && v.text.starts_with("-0") &&
          v.text.find_first_of("123456789") == std::string_view::npos) {
        out.append("'-0'");
        return;
      }
      out.append(v.text);
      return;
    // A JSON value is stored as its text, whatever JSON kind it is.
    case K::Json: append_sql_string(out, v.text, kind); return;
    case K::Text: append_text_literal(out, kind, column_type, v.text); return;
    // Only SQLite hands over such a text; another server gets the bytes as they are.
    case K::NotUtf8:
      if (kind == DbType::SQLite) append_sqlite_text_bytes(out, v.text);
      else append_sql_string(out, v.text, kind);
      return;
  }
}

}  // namespace kavrin
