#pragma once
// Running a statement text into a QueryResult.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "db/sqlite/sqlite_handle.hpp"
#include "models/records.hpp"

namespace kavrin::db::sqlite {

// Runs every statement of `sql`. The rows of the first statement that yields
// any become the result's columns, types and rows; the other statements run
// with their rows dropped. With no rows at all, the result has no columns.
Status read_rows(Connection& conn, std::string_view sql, QueryResult& result);

// Whole milliseconds since `start`.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Runs every statement of `sql`, dropping rows; answers the rows changed.
Result<uint64_t> run_statements(Connection& conn, std::string_view sql);

}  // namespace kavrin::db::sqlite
