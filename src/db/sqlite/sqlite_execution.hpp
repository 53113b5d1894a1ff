#pragma once
// Running a statement text into a QueryResult.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "db/result_pieces.hpp"
#include "db/sqlite/sqlite_handle.hpp"
#include "models/records.hpp"

namespace kavrin::db::sqlite {

// A text holding more than one statement is refused before any of it runs:
// SQLite would run them all and show only the first one's rows.
inline constexpr std::string_view kSecondStatementText =
    "Only one statement can be run at a time: remove the text after the first statement (only blanks and "
    "comments may follow it).";

// Runs the one statement of `sql`; its rows become the result's columns,
// types and rows. With no rows, the result has no columns. With `pieces`, full
// pieces of rows go there as they are read and the result keeps the rest.
Status read_rows(Connection& conn, std::string_view sql, QueryResult& result, ResultPieces* pieces = nullptr);

// Whole milliseconds since `start`.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Runs the one statement of `sql`, dropping rows; answers the rows changed.
Result<uint64_t> run_statements(Connection& conn, std::string_view sql);

}  // namespace kavrin::db::sqlite
