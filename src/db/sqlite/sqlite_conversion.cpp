#include "db/sqlite/sqlite_conversion.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/utils.hpp"

namespace kavrin::db::sqlite {

namespace {

// An integer type by its name, with a display width and sign words allowed ("INT(11) UNSIGNED",
// "UNSIGNED BIG INT"); INTERVAL or POINT, which merely contain "int", hold other values.
bool is_integer_name(std::string_view lowered) {
  std::string bare(lowered);
  for (size_t open = bare.find('('); open != std::string::npos; open = bare.find('(', open)) {
    const size_t close = bare.find(')', open);
    if (close == std::string::npos) return false;
    bare.replace(open, close + 1 - open, " ");
  }
  std::string words;
  for (std::string_view word : text::split_unicode_whitespace(bare)) {
    if (word == "unsigned" || word == "signed" || word == "zerofill") continue;
    if (!words.empty()) words += ' ';
    words += word;
  }
  static constexpr std::string_view kIntegerNames[] = {"int",  "integer", "tinyint", "smallint", "mediumint",
                                                       "bigint", "big int", "int2",   "int4",     "int8"};
  return std::find(std::begin(kIntegerNames), std::end(kIntegerNames), words) != std::end(kIntegerNames);
}

}  // namespace

ColumnKind column_kind(std::string_view declared_type) {
  const std::string t = text::ascii_lower(declared_type);
  if (t == "bool" || t == "boolean") return ColumnKind::Boolean;
  if (t == "date") return ColumnKind::Date;
  if (t == "time") return ColumnKind::Time;
  if (t == "datetime" || t == "timestamp") return ColumnKind::DateTime;
  if (is_integer_name(t)) return ColumnKind::Integer;
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("char") || has("clob") || has("text")) return ColumnKind::Text;
  if (has("blob")) return ColumnKind::Blob;
  if (has("real") || has("floa") || has("doub")) return ColumnKind::Real;
  return ColumnKind::Other;
}

std::string_view column_type_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Boolean: return "BOOLEAN";
    case ColumnKind::Integer: return "INTEGER";
    case ColumnKind::Real: return "REAL";
    case ColumnKind::Text: return "TEXT";
    case ColumnKind::Blob: return "BLOB";
    case ColumnKind::Date: return "DATE";
    case ColumnKind::Time: return "TIME";
    case ColumnKind::DateTime: return "DATETIME";
    case ColumnKind::Other: return "NULL";
  }
  return "NULL";
}

namespace {

std::string hex_literal(std::string_view bytes) { return "0x" + bytes_to_hex(bytes); }

void log_decode_error(std::string_view column_name, ColumnKind kind, std::string_view reason) {
  log::error(kLogTarget,
             fmt::format("Failed to decode SQLite column '{}' (type: {}): {}", column_name, column_type_name(kind),
                         reason));
}

}  // namespace

void convert_cell(const Statement& stmt, int i, ColumnKind kind, std::string_view column_name, Rows& out) {
  // Every value SQLite can hand over is shown as itself: the declared type only
  // decides how an integer reads (a flag under BOOLEAN) and that text in a BLOB
  // column that is not UTF-8 is shown as bytes.
  switch (stmt.column_type(i)) {
    case SQLITE_NULL: return out.push_null();
    case SQLITE_INTEGER: {
      const int64_t v = stmt.column_int64(i);
      // Only 0 and 1 are a flag: any other integer is shown as itself.
      if (kind == ColumnKind::Boolean && (v == 0 || v == 1)) return out.push_bool(v == 1);
      return out.push_int(v);
    }
    case SQLITE_FLOAT: {
      const double v = stmt.column_double(i);
      // JSON has no infinity (SQLite stores no NaN): shown as the word, which a
      // write-back to a numeric column binds as the same value.
      if (std::isinf(v)) return out.push_text(v > 0 ? "Infinity" : "-Infinity");
      return out.push_double(v);
    }
    case SQLITE_BLOB: return out.push_text(hex_literal(stmt.column_blob(i)));
    default: {
      std::string_view bytes = stmt.column_text(i);
      if (text::is_valid_utf8(bytes)) return out.push_text(bytes);
      if (kind == ColumnKind::Blob) return out.push_text(hex_literal(bytes));
      // Shown as its decode error; the bytes stay for an export.
      log_decode_error(column_name, kind, "the TEXT value is not valid UTF-8");
      return out.push_not_utf8(bytes);
    }
  }
}

}  // namespace kavrin::db::sqlite
