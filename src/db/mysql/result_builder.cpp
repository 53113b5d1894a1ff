/*
 * Converts MySQL rows, either raw driver buffers or values already fetched, into one packed store
 * of cells. The begin step settles each column's name, type and conversion rule, so it has to come
 * before the first row, which takes its width from those rules. The finish step moves the names,
 * types and cells out, so one builder serves one result.
 */
#include "db/mysql/result_builder.hpp"

#include <string_view>

namespace kavrin::mysql {

// Keeps the three vectors parallel: index i is the same column in each.
void ResultBuilder::add_column(std::string name, std::string_view type_name) {
  names_.push_back(std::move(name));
  types_.emplace_back(type_name);
  rules_.push_back(cell_rule(type_name));
}

void ResultBuilder::begin(const MYSQL_FIELD* fields, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    add_column(std::string(f.name, f.name_length), column_type_name(field_meta(f)));
  }
}

void ResultBuilder::begin(const std::vector<FieldMeta>& fields) {
  for (const auto& f : fields) add_column(f.name, column_type_name(f));
}

void ResultBuilder::row(const MYSQL_ROW values, const unsigned long* lengths) {
  if (rows_ == 0) rows_store_.set_width(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    // A null pointer is SQL NULL; an empty string has a pointer and length 0.
    if (values[i] == nullptr) {
      rows_store_.push_null();
    } else {
      convert_cell(rules_[i], std::string_view(values[i], lengths[i]), rows_store_);
    }
  }
  // Counts rows handed over as pieces too, so finish() still reports the real columns.
  ++rows_;
  if (pieces_ && pieces_->full(rows_store_)) hand_over(*pieces_, names_, types_, rows_store_);
}

void ResultBuilder::row(const std::vector<OptBytes>& values) {
  if (rows_ == 0) rows_store_.set_width(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    // A short row is padded: two values for three columns leave the third NULL.
    if (i >= values.size() || !values[i]) {
      rows_store_.push_null();
    } else {
      convert_cell(rules_[i], *values[i], rows_store_);
    }
  }
  ++rows_;
}

QueryResult ResultBuilder::finish(uint64_t elapsed_ms, std::vector<std::string> primary_keys, OptText table_name,
                                  std::vector<std::string> fallback_columns) {
  QueryResult result;
  if (rows_ == 0) {
    // Sized before the move below empties fallback_columns.
    result.column_types.assign(fallback_columns.size(), "TEXT");
    result.columns = std::move(fallback_columns);
  } else {
    result.columns = std::move(names_);
    result.column_types = std::move(types_);
    result.rows = std::move(rows_store_);
  }
  rows_store_ = Rows{};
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
