#pragma once
// A statement's result read while the statement runs. Its JSON text is the
// whole result's, written piece by piece as the statement hands the pieces
// over: the columns and their types first, then the rows, then what is known
// only at the end (affected rows, time, keys, table, messages).

#include <functional>
#include <memory>

#include "db_manager/running_query.hpp"
#include "models/json_writer.hpp"
#include "models/row_frames.hpp"

namespace kavrin {

class ResultStream {
 public:
  // `first` is the statement's first piece and not its last; `on_close`
  // runs once, when the stream has been read to its end or is dropped.
  ResultStream(std::shared_ptr<RunningQuery> task, QueryResult first, std::function<void()> on_close);
  // A stream not read to its end stops its statement.
  ~ResultStream();
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  // Writes the result's JSON to `w`, waiting for each piece. When the
  // statement fails or is cancelled after rows were written, the array and
  // object are closed and the failure is the answer. Read once.
  Status write(JsonWriter& w);
  // The same result as the page's row frames (models/row_frames.hpp); a
  // failure after the first frames is answered, for the caller to write.
  Status write_frames(RowFrameWriter& out);

 private:
  // Hands each piece but the last to `take` (false: the reader has gone),
  // calls `idle` when the next is not ready yet, and keeps the last, whose
  // members after the rows are filled, in last_.
  Status read_pieces(const std::function<bool(const QueryResult&)>& take, const std::function<void()>& idle);
  void close();

  std::shared_ptr<RunningQuery> task_;
  QueryResult first_;
  QueryResult last_;
  std::function<void()> on_close_;
  bool read_to_end_ = false;
};

}  // namespace kavrin
