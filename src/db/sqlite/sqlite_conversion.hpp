#pragma once
// How a SQLite result cell becomes a shown value: the column's type name comes
// from its declared type, the value's own storage class decides the rest.

#include <string_view>

#include "db/sqlite/sqlite_handle.hpp"
#include "models/records.hpp"

namespace kavrin::db::sqlite {

inline constexpr std::string_view kLogTarget = "app_lib::db::sqlite";

enum class ColumnKind { Boolean, Integer, Real, Text, Blob, Date, Time, DateTime, Other };

// From the declared type as written ("" for an expression or a literal).
ColumnKind column_kind(std::string_view declared_type);
// "BOOLEAN", "INTEGER", ..., "NULL" for Other.
std::string_view column_type_name(ColumnKind kind);

// Appends cell `i` of the statement's current row to `out`. A value that
// cannot be shown (text that is not UTF-8 outside a BLOB column) is a NotUtf8
// cell, shown as "[Decode Error: ...]", and logs one error line naming the column.
void convert_cell(const Statement& stmt, int i, ColumnKind kind, std::string_view column_name, Rows& out);

}  // namespace kavrin::db::sqlite
