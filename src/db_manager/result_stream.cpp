#include "db_manager/result_stream.hpp"

#include <utility>

#include "models/record_io.hpp"

namespace kavrin {
namespace {

// The members after the rows, in the order of the record's own form.
void write_tail(JsonWriter& w, const QueryResult& rest) {
  w.key("affectedRows");
  Codec<uint64_t>::write(w, rest.affected_rows);
  w.key("executionTimeMs");
  Codec<Millis128>::write(w, rest.execution_time_ms);
  w.key("primaryKeys");
  Codec<std::vector<std::string>>::write(w, rest.primary_keys);
  w.key("tableName");
  Codec<OptText>::write(w, rest.table_name);
  if (rest.messages) {
    w.key("messages");
    Codec<std::vector<std::string>>::write(w, *rest.messages);
  }
}

// Appends the rows of a piece to the open rows array: the piece's own array
// text without its brackets, which the writer takes as one more element.
void append_rows(JsonWriter& w, const QueryResult& piece, const std::vector<std::string>& columns) {
  if (piece.rows.empty()) return;
  JsonWriter text(JsonWriter::Style::Compact);
  piece.rows.write(text, columns);
  const std::string& array = text.str();
  w.raw(std::string_view(array).substr(1, array.size() - 2));
  w.flush_piece();
}

}  // namespace

ResultStream::ResultStream(std::shared_ptr<RunningQuery> task, QueryResult first, std::function<void()> on_close)
    : task_(std::move(task)), first_(std::move(first)), on_close_(std::move(on_close)) {}

ResultStream::~ResultStream() {
  if (!read_to_end_) task_->abandon();
  close();
}

void ResultStream::close() {
  if (on_close_) std::exchange(on_close_, nullptr)();
}

Status ResultStream::write(JsonWriter& w) {
  // Every piece carries the statement's columns; the first one's name the result's.
  const std::vector<std::string> columns = first_.columns;
  w.begin_object();
  w.key("columns");
  Codec<std::vector<std::string>>::write(w, columns);
  w.key("columnTypes");
  Codec<std::vector<std::string>>::write(w, first_.column_types);
  w.key("rows");
  w.begin_array();
  QueryResult current = std::move(first_);
  for (;;) {
    append_rows(w, current, columns);
    if (w.stopped()) return {};  // the reader has gone
    // Rows that come slowly are handed on now, not once a transport's piece is full.
    if (!task_->piece_ready()) w.finish();
    auto next = task_->next_piece();
    if (!next.ok()) {
      w.end_array();
      w.end_object();
      read_to_end_ = true;
      close();
      return std::move(next).take_error();
    }
    current = std::move(next->rows);
    if (next->last) break;
  }
  append_rows(w, current, columns);
  w.end_array();
  write_tail(w, current);
  w.end_object();
  read_to_end_ = true;
  close();
  return {};
}

}  // namespace kavrin
