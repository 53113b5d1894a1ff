#include "db/database.hpp"

namespace kavrin {

Result<TableIndexInfo> Database::get_table_indexes(std::string_view, OptText, OptText, std::stop_token) {
  return TableIndexInfo{};
}

Status Database::ping(std::stop_token) { return {}; }

Status Database::stream_query(std::string_view query, OptText table_name, OptText database, OptText schema,
                              ResultPieces& sink, std::stop_token stop) {
  return send_rest(execute_query(query, std::move(table_name), std::move(database), std::move(schema), stop), sink);
}

namespace {

class RowByRowInserter : public RowInserter {
 public:
  RowByRowInserter(Database& db, std::string table, std::vector<std::string> columns, OptText catalog,
                   OptText schema, RowOutcomeFn on_outcome, std::stop_token stop)
      : db_(db), table_(std::move(table)), columns_(std::move(columns)), catalog_(std::move(catalog)),
        schema_(std::move(schema)), on_outcome_(std::move(on_outcome)), stop_(std::move(stop)) {}

  void insert(std::vector<Json> values) override {
    ValueMap row;
    for (size_t i = 0; i < columns_.size() && i < values.size(); ++i) row[columns_[i]] = std::move(values[i]);
    auto inserted = db_.insert_row(table_, std::move(row), catalog_, schema_, stop_);
    on_outcome_(inserted.ok() ? Status() : Status(std::move(inserted).take_error()));
  }
  void finish() override {}

 private:
  Database& db_;
  std::string table_;
  std::vector<std::string> columns_;
  OptText catalog_, schema_;
  RowOutcomeFn on_outcome_;
  std::stop_token stop_;
};

}  // namespace

Result<std::unique_ptr<RowInserter>> Database::start_insert(std::string_view table, std::vector<std::string> columns,
                                                            OptText catalog, OptText schema,
                                                            RowOutcomeFn on_outcome, std::stop_token stop) {
  return std::unique_ptr<RowInserter>(std::make_unique<RowByRowInserter>(*this, std::string(table), std::move(columns),
                                                                         std::move(catalog), std::move(schema),
                                                                         std::move(on_outcome), std::move(stop)));
}

}  // namespace kavrin
