#pragma once
// The driver interface behind every open connection. One object per
// connection, shared by every command on it: all operations block, are safe to
// call concurrently, and return their result or a human-readable error text.
// Each takes a stop token; a backend that can cancel on the server registers
// a std::stop_callback for the length of the call.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "db/result_pieces.hpp"
#include "db/row_inserter.hpp"
#include "models/design_records.hpp"
#include "models/records.hpp"

namespace kavrin {

// Column name -> value, as the page sends them; no key order.
using ValueMap = std::unordered_map<std::string, Json>;

inline constexpr std::string_view kQueryCancelledText = "Query cancelled by user";
inline Error query_cancelled() { return make_error(std::string(kQueryCancelledText)); }

class Database {
 public:
  virtual ~Database() = default;

  virtual Result<QueryResult> execute_query(std::string_view query, OptText table_name, OptText database,
                                            OptText schema, std::stop_token stop) = 0;
  // Runs `query` as execute_query does, its rows handed to `sink` in pieces
  // as they are read instead of held. Default: the whole result as one piece.
  virtual Status stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                              ResultPieces& sink, std::stop_token stop);
  virtual Result<QueryResult> get_table_list(OptText catalog, OptText schema, std::stop_token stop) = 0;
  virtual Result<QueryResult> get_routine_list(OptText catalog, OptText schema, std::stop_token stop) = 0;
  virtual Result<std::vector<DbObject>> get_objects(std::stop_token stop) = 0;
  virtual Result<RowEditResult> update_row(std::string_view table, ValueMap primary_keys, std::string_view column,
                                           Json value, OptText catalog, OptText schema, std::stop_token stop) = 0;
  virtual Result<RowEditResult> insert_row(std::string_view table, ValueMap row, OptText catalog, OptText schema,
                                           std::stop_token stop) = 0;
  virtual Result<TableDefinition> get_table_definition(std::string_view table, OptText catalog, OptText schema,
                                                       std::stop_token stop) = 0;
  virtual Status create_table(TableDefinition definition, std::stop_token stop) = 0;
  virtual Status alter_table(TableDefinition old_definition, TableDefinition new_definition,
                             std::stop_token stop) = 0;
  // Runs nothing: the text that create_table / alter_table would run.
  virtual Result<std::string> generate_table_sql(std::optional<TableDefinition> old_definition,
                                                 TableDefinition new_definition, std::stop_token stop) = 0;
  virtual Result<RoutineDefinition> get_routine_definition(std::string_view name, std::string_view routine_type,
                                                           OptText catalog, OptText schema,
                                                           std::stop_token stop) = 0;
  virtual Status save_routine(RoutineDefinition definition, std::stop_token stop) = 0;
  virtual Result<ViewDefinition> get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                                     std::stop_token stop) = 0;
  virtual Status save_view(ViewDefinition definition, std::stop_token stop) = 0;
  // Default: no indexes and no foreign keys, without asking the server.
  virtual Result<TableIndexInfo> get_table_indexes(std::string_view table, OptText catalog, OptText schema,
                                                   std::stop_token stop);
  // Starts inserting rows of `columns` into `table`, each row bound as
  // insert_row binds it; `on_outcome` hears of every row. Default: each row
  // is one insert_row call.
  virtual Result<std::unique_ptr<RowInserter>> start_insert(std::string_view table, std::vector<std::string> columns,
                                                            OptText catalog, OptText schema, RowOutcomeFn on_outcome,
                                                            std::stop_token stop);
  // One round trip to the server, for a connection test. Default: nothing
  // more, for the kinds whose connect has already logged in.
  virtual Status ping(std::stop_token stop);
  // Releases the client's server resources; never fails.
  virtual void close() = 0;
};

}  // namespace kavrin
