#pragma once
// Which rows of an import's batch name a key their table's foreign keys find
// no row for. PostgreSQL checks a foreign key at the end of a COPY, and its
// refusal names no row: asking for every missing key in one query finds the
// rows that may be refused without loading the batch again and again.

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/postgres/connection.hpp"

namespace kavrin::db::postgres {

// One foreign key whose columns are all among the import's.
struct ForeignKeyCheck {
  std::vector<size_t> columns;  // positions in the import's columns, in the key's order
  bool match_full = false;      // MATCH FULL: a key partly NULL is refused
  std::string sql;              // the row numbers whose key the referenced table lacks
};

// The foreign keys of `table_ref` that the rows' values alone decide: a key
// with a column the import leaves to its default is not checked here.
Result<std::vector<ForeignKeyCheck>> foreign_key_checks(PgConnection& conn, const std::string& table_ref,
                                                        const std::vector<std::string>& columns,
                                                        const std::stop_token& stop);

// The positions in `rows` (ascending) whose values break one of `checks` as
// the table stands: a superset of the rows the keys refuse, short of keys met
// by rows of the same batch (a table referencing itself). Nothing when a
// query fails.
std::optional<std::vector<size_t>> rows_missing_keys(PgConnection& conn, const std::vector<ForeignKeyCheck>& checks,
                                                     std::span<const Params> rows, const std::stop_token& stop);

}  // namespace kavrin::db::postgres
