#pragma once
// Values of a result written as SQL literals that the same kind of server reads
// back as the same value under its default settings: date-times in the
// server's own form, binary as the dialect's hex literal, booleans and NULL in
// the dialect's words.

#include <string>
#include <string_view>

#include "models/records.hpp"

namespace kavrin {

// One value as a result holds it, with the type name of its column.
struct LiteralValue {
  enum class Kind { Null, Boolean, Number, Text, Json, NotUtf8 };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Number: its decimal text; Text: the shown text; Json: the JSON text;
  // NotUtf8: the text's bytes.
  std::string_view text;
};

// A backend's cell; a number's text is made in `scratch`.
LiteralValue literal_value(const CellView& cell, std::string& scratch);
// A value the page sent (a stashed result): a string is its shown text, an
// array or object its compact JSON text (made in `scratch`).
LiteralValue literal_value(const Json& value, std::string& scratch);

// Appends the literal of `value` in a column of type `column_type` (the
// result's type name) for a server of `kind`.
void append_sql_literal(std::string& out, DbType kind, std::string_view column_type, const LiteralValue& value);

// A string literal of `text`, quotes doubled; for MySQL backslashes, NUL, CR,
// LF and Ctrl-Z escaped and a text that is not ASCII marked as UTF-8; for
// SQLite CR and NUL joined in as char(13) and char(0).
void append_sql_string(std::string& out, std::string_view text, DbType kind);

// A SQLite text of exactly these bytes, whatever they hold (NUL, bytes that
// are not UTF-8): CAST(X'…' AS TEXT).
void append_sqlite_text_bytes(std::string& out, std::string_view bytes);

}  // namespace kavrin
