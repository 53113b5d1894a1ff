#pragma once
// Which rows of an import's batch the table's unique keys or foreign keys
// would refuse. Under LOAD DATA LOCAL the server skips such a row with a
// warning that names no row, so a batch holding one is undone and its rows
// decided again in smaller and smaller requests. One load of the batch's keys
// into a temporary table and one query per key find those rows at once.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/mysql/pool.hpp"

namespace kavrin::mysql {

// One key whose columns are all among the import's.
struct KeyCheck {
  std::vector<size_t> columns;                   // positions in the import's columns, in the key's order
  std::optional<std::string> referenced;         // a foreign key's table, quoted; none for a unique key
  std::vector<std::string> referenced_columns;   // quoted, in the key's order
};

// The unique and foreign keys of the table `table` in `schema` (none: the
// session's database) that the rows' values alone decide: a key with a
// column the import leaves to its default, or on a prefix of a column, is
// left to the server.
Result<std::vector<KeyCheck>> read_key_checks(MySqlSession& session, const OptBytes& schema, const std::string& table,
                                              const std::vector<std::string>& columns, std::stop_token stop);

// The keys of a batch in a temporary table of the session, read there
// against the table. The temporary table lives until drop().
class KeyFinder {
 public:
  // `table_ref` and `columns` quoted, as the import's LOAD names them.
  KeyFinder(std::string table_ref, const std::vector<std::string>& columns, std::vector<KeyCheck> checks);

  // The import's columns whose fields the keys' text holds, in order.
  const std::vector<size_t>& key_columns() const { return key_columns_; }

  // The rows, by their number in `keys_text` (ascending), that a key would
  // refuse as the table stands: a unique key's value the table or an earlier
  // row of the batch holds, a foreign key's value no referenced row has.
  // `keys_text` holds a line per row as LOAD DATA reads it: the row's number
  // from 0, then the fields of key_columns(); `rows` lines. Nothing when a
  // statement failed.
  std::optional<std::vector<size_t>> find(MySqlConnection& conn, std::string_view keys_text, size_t rows);

  void drop(MySqlConnection& conn);

 private:
  // The keys table, made afresh.
  bool create(MySqlConnection& conn, bool in_memory);

  std::string table_ref_;
  std::vector<std::string> column_names_;  // the import's columns, quoted
  std::vector<KeyCheck> checks_;
  std::vector<size_t> key_columns_;
  std::vector<std::string> queries_;
  bool created_ = false;
  bool in_memory_ = false;
};

}  // namespace kavrin::mysql
