#include "db/mysql/result_builder.hpp"

#include <string_view>

namespace kavrin::mysql {

namespace {
constexpr size_t kChunkCells = size_t{1} << 15;
}

void ResultBuilder::add_column(std::string name, std::string_view type_name) {
  names_.push_back(std::move(name));
  types_.emplace_back(type_name);
  rules_.push_back(cell_rule(type_name));
}

void ResultBuilder::begin(const MYSQL_FIELD* fields, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    add_column(std::string(f.name, f.name_length), column_type_name(f.type, f.flags, f.length));
  }
}

void ResultBuilder::begin(const std::vector<FieldMeta>& fields) {
  for (const auto& f : fields) add_column(f.name, column_type_name(f.type, f.flags, f.length));
}

void ResultBuilder::push(Cell cell) {
  if (chunks_.empty() || chunks_.back().size() == kChunkCells) {
    chunks_.emplace_back();
    chunks_.back().reserve(kChunkCells);
  }
  chunks_.back().push_back(std::move(cell));
}

void ResultBuilder::row(const MYSQL_ROW values, const unsigned long* lengths) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (values[i] == nullptr) {
      push(Cell{});
    } else {
      push(convert_cell(rules_[i], std::string_view(values[i], lengths[i])));
    }
  }
  ++rows_;
}

void ResultBuilder::row(const std::vector<OptBytes>& values) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (i >= values.size() || !values[i]) {
      push(Cell{});
    } else {
      push(convert_cell(rules_[i], *values[i]));
    }
  }
  ++rows_;
}

QueryResult ResultBuilder::finish(uint64_t elapsed_ms, std::vector<std::string> primary_keys, OptText table_name,
                                  std::vector<std::string> fallback_columns) {
  QueryResult result;
  if (rows_ == 0) {
    result.column_types.assign(fallback_columns.size(), "TEXT");
    result.columns = std::move(fallback_columns);
  } else {
    result.columns = std::move(names_);
    result.column_types = std::move(types_);
    result.rows.set_width(result.columns.size());
    result.rows.reserve_rows(rows_);
    for (auto& chunk : chunks_) {
      for (auto& cell : chunk) result.rows.push_cell(std::move(cell));
      std::vector<Cell>().swap(chunk);  // give the chunk back as soon as it is moved
    }
  }
  chunks_.clear();
  result.affected_rows = 0;
  result.execution_time_ms.value = elapsed_ms;
  result.primary_keys = std::move(primary_keys);
  result.table_name = std::move(table_name);
  return result;
}

QueryResult process_rows(const TextResult& rows, uint64_t elapsed_ms, std::vector<std::string> primary_keys,
                         OptText table_name, std::vector<std::string> fallback_columns) {
  ResultBuilder builder;
  builder.begin(rows.fields);
  for (const auto& r : rows.rows) builder.row(r);
  return builder.finish(elapsed_ms, std::move(primary_keys), std::move(table_name), std::move(fallback_columns));
}

}  // namespace kavrin::mysql
