#pragma once
// One statement task, shared by the worker that runs it, the call that waits
// for it and cancel_query. A statement run whole leaves its result here. One
// run in pieces hands them over here while it reads, a few at most waiting,
// so a result on its way to a page is never held whole in the core.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "db/result_pieces.hpp"

namespace kavrin {

class RunningQuery final : public ResultPieces {
 public:
  // A piece read from a run in pieces; `last` when the run has ended with it.
  struct Piece {
    QueryResult rows;
    bool last = false;
  };

  std::stop_token stop_token() const { return stop_.get_token(); }

  // The worker's side. Waits while pieces wait to be read; a piece nobody
  // will read any more is dropped.
  void piece(QueryResult piece) override;
  void last_piece(QueryResult rest) override;
  // The first piece is small and rows that come slowly go out at short
  // intervals, so the first of them are shown at once.
  bool full(const Rows& rows) override;
  Rows spare_rows() override;
  void finish_whole(Result<QueryResult> outcome);
  void finish_pieces(Status outcome);

  // cancel_query: the reader answers "Query cancelled by user" at once and
  // the statement is told to stop. No effect once the worker has finished.
  void cancel();
  // The reader went away: pieces are dropped and the statement is told to stop.
  void abandon();

  // The reader's side. The result of a run whole, or the cancellation.
  Result<QueryResult> wait_whole();
  // The next piece of a run in pieces, as soon as it has come; an error when
  // the run failed or was cancelled.
  Result<Piece> next_piece();
  // Whether next_piece would answer without waiting.
  bool piece_ready();
  // The rows of a piece that has been written out, emptied, for the worker
  // to fill again (see Rows::clear).
  void recycle(Rows rows);

 private:
  bool readable() const;
  void push(QueryResult piece, bool last);

  static constexpr size_t kWaiting = 3;
  // Enough for the rows a grid shows first and the widths of its columns.
  static constexpr size_t kFirstPieceRows = 256;
  static constexpr auto kPieceInterval = std::chrono::milliseconds(100);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::stop_source stop_;
  bool done_ = false;
  bool cancelled_ = false;
  bool abandoned_ = false;
  std::optional<Result<QueryResult>> whole_;
  std::optional<Error> failure_;  // how a run in pieces failed
  std::deque<Piece> pieces_;
  static constexpr size_t kSpares = 2;
  std::vector<Rows> spares_;
  // Read by the worker only, between rows.
  std::chrono::steady_clock::time_point last_piece_ = std::chrono::steady_clock::now();
  bool handed_any_ = false;
};

}  // namespace kavrin
