#pragma once
// A statement's result read while the statement runs. Its JSON text is the
// whole result's, written piece by piece as the statement hands the pieces
// over: the columns and their types first, then the rows, then what is known
// only at the end (affected rows, time, keys, table, messages).

#include <functional>
#include <memory>

#include "db_manager/running_query.hpp"
#include "models/json_writer.hpp"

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

 private:
  void close();

  std::shared_ptr<RunningQuery> task_;
  QueryResult first_;
  std::function<void()> on_close_;
  bool read_to_end_ = false;
};

}  // namespace kavrin
