#pragma once
// What the catalog strategies share: how their row values are read and how
// the fetched tables, columns and routines become DbObjects.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql/connection.hpp"
#include "db/mysql/pool.hpp"
#include "models/records.hpp"

namespace kavrin::mysql::catalog {

// How a strategy reads text values: as text only (invalid UTF-8 counts as
// unreadable), or leniently (invalid sequences become U+FFFD).
enum class Reading { TextOnly, Lenient };

std::optional<std::string> read_optional(const OptBytes& value, Reading reading);
std::string read_text(const OptBytes& value, Reading reading);

// The value of `alias` in `row`, or nothing when the result has no such column.
const OptBytes& cell(const TextResult& result, const std::vector<OptBytes>& row, std::string_view alias);

// Scope of a listing: one database, or every database but the system ones.
struct Scope {
  std::optional<std::string> database;  // present: one database
};

// Rows of the column statement, grouped by table (or schema and table).
class ColumnGroups {
 public:
  ColumnGroups(const TextResult& columns, bool all_databases, Reading reading);
  // The table's list, taken out (each list is used at most once); absent when none was read.
  std::optional<std::vector<ColumnInfo>> take(std::string_view schema, std::string_view table);

 private:
  bool all_databases_;
  std::unordered_map<std::string, std::vector<ColumnInfo>> groups_;
};

// Tables and views from one statement: a row whose type contains "VIEW" is a view.
void append_tables_and_views(std::vector<DbObject>& out, const TextResult& rows, const Scope& scope,
                             ColumnGroups& columns, Reading reading);
// One kind only (the split statements of newer servers).
void append_objects_of_kind(std::vector<DbObject>& out, const TextResult& rows, std::string_view kind,
                            const Scope& scope, ColumnGroups& columns, Reading reading);
void append_routines(std::vector<DbObject>& out, const TextResult& rows, const Scope& scope, Reading reading);

// A failed column or routine statement lists nothing of its kind; a cancelled one ends the listing.
Result<TextResult> rows_or_empty(Result<TextResult> fetched, const std::stop_token& stop);

// The database to list when none was configured: the server's current one.
std::optional<std::string> current_database(MySqlPool& pool, Reading reading, std::stop_token stop);

}  // namespace kavrin::mysql::catalog
