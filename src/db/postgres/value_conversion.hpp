#pragma once
// Turns PostgreSQL's text form of a value (DateStyle ISO) into a result cell, by the name of the
// column's type. A value that is not in the expected form is shown as the server's text.

#include <string_view>

#include "models/records.hpp"

namespace kavrin::db::postgres {

enum class CellKind { Bool, Integer, Float4, Float8, Date, Time, TimeWithZone, Timestamp, TimestampWithZone,
                      Json, Bytea, Text };

// Exact, case-sensitive match on the reported type name; every other type is shown as its text.
CellKind cell_kind_for(std::string_view type_name);

// Appends the cell of `text`, the non-NULL value as the server sent it.
void convert_cell(CellKind kind, std::string_view text, Rows& out);
// The same conversion, as an owning value.
Cell convert_cell(CellKind kind, std::string_view text);

// The pieces, for the tests.
std::optional<std::string> format_pg_date(std::string_view text);
std::optional<std::string> format_pg_time(std::string_view text);
std::optional<std::string> format_pg_timetz(std::string_view text);  // keeps the offset, as +HH:MM
std::optional<std::string> format_pg_timestamp(std::string_view text);
std::optional<std::string> format_pg_timestamptz_utc(std::string_view text);
std::optional<std::string> pg_bytea_to_hex(std::string_view text);  // "0x..."

}  // namespace kavrin::db::postgres
