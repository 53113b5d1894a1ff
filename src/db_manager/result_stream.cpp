#include "db_manager/result_stream.hpp"

#include <utility>

#include "models/record_io.hpp"
#include "models/row_frames.hpp"

namespace kavrin {
namespace {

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

Status ResultStream::read_pieces(const std::function<bool(const QueryResult&)>& take,
                                 const std::function<void()>& idle) {
  QueryResult current = std::move(first_);
  for (bool first = true;; first = false) {
    if (!take(current)) return {};  // the reader has gone
    task_->recycle(std::move(current.rows));
    // The first rows, and rows that come slowly, are handed on now, not once
    // a transport's piece is full.
    if (first || !task_->piece_ready()) idle();
    auto next = task_->next_piece();
    if (!next.ok()) {
      read_to_end_ = true;
      close();
      return std::move(next).take_error();
    }
    current = std::move(next->rows);
    if (next->last) break;
  }
  last_ = std::move(current);
  read_to_end_ = true;
  close();
  return {};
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
  Status read = read_pieces(
      [&](const QueryResult& piece) {
        append_rows(w, piece, columns);
        return !w.stopped();
      },
      [&] { w.finish(); });
  if (w.stopped()) return {};
  if (read.ok()) append_rows(w, last_, columns);
  w.end_array();
  if (read.ok()) write_result_tail(w, last_);
  w.end_object();
  return read;
}

Status ResultStream::write_frames(RowFrameWriter& out) {
  const std::vector<std::string> columns = first_.columns;
  out.head(columns, first_.column_types);
  Status read = read_pieces(
      [&](const QueryResult& piece) {
        out.rows(piece.rows, columns);
        return !out.stopped();
      },
      [&] { out.flush(); });
  if (out.stopped() || !read.ok()) return read;
  out.rows(last_.rows, columns);
  out.tail(last_);
  return {};
}

}  // namespace kavrin
