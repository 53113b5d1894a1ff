#pragma once
// Turns MySQL result rows into a QueryResult: column names and type names
// from the protocol metadata, cells by the rule of each column's type name.
// Rows stream in one at a time into the result's packed rows, never as JSON objects.

#include <cstdint>
#include <string>
#include <vector>

#include "db/mysql/cells.hpp"
#include "db/mysql/connection.hpp"
#include "db/result_pieces.hpp"
#include "models/records.hpp"

namespace kavrin::mysql {

class ResultBuilder final : public RowSink {
 public:
  // With `pieces`, full pieces of rows go there as they come; finish() holds the rest.
  explicit ResultBuilder(ResultPieces* pieces = nullptr) : pieces_(pieces) {}
  void begin(const MYSQL_FIELD* fields, unsigned count) override;
  void begin(const std::vector<FieldMeta>& fields);
  void row(const MYSQL_ROW values, const unsigned long* lengths) override;
  void row(const std::vector<OptBytes>& values);

  size_t row_count() const { return rows_; }

  // With no rows the columns are `fallback_columns`, each typed "TEXT".
  QueryResult finish(uint64_t elapsed_ms, std::vector<std::string> primary_keys, OptText table_name,
                     std::vector<std::string> fallback_columns);

 private:
  void add_column(std::string name, std::string_view type_name);

  std::vector<std::string> names_;
  std::vector<std::string> types_;
  std::vector<CellRule> rules_;
  ResultPieces* pieces_;
  Rows rows_store_;  // the cells, appended straight from the driver's row buffers
  size_t rows_ = 0;
};

// The whole conversion over rows already fetched.
QueryResult process_rows(const TextResult& rows, uint64_t elapsed_ms, std::vector<std::string> primary_keys,
                         OptText table_name, std::vector<std::string> fallback_columns);

}  // namespace kavrin::mysql
