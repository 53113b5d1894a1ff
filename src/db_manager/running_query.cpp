#include "db_manager/running_query.hpp"

#include <string>

#include "db/database.hpp"

namespace kavrin {

void RunningQuery::piece(QueryResult piece) { push(std::move(piece), false); }

void RunningQuery::last_piece(QueryResult rest) { push(std::move(rest), true); }

void RunningQuery::push(QueryResult piece, bool last) {
  last_piece_ = std::chrono::steady_clock::now();
  handed_any_ = true;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pieces_.size() < kWaiting || cancelled_ || abandoned_; });
  if (cancelled_ || abandoned_) return;
  pieces_.push_back(Piece{std::move(piece), last});
  changed_.notify_all();
}

bool RunningQuery::full(const Rows& rows) {
  if (piece_is_full(rows) || (!handed_any_ && rows.size() >= kFirstPieceRows)) return true;
  // The clock is read for the first rows and then every few, which costs
  // nothing next to reading them.
  const size_t n = rows.size();
  if (n == 0 || (n > 16 && n % 16 != 0)) return false;
  return std::chrono::steady_clock::now() - last_piece_ >= kPieceInterval;
}

Rows RunningQuery::spare_rows() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return Rows{};
  Rows rows = std::move(spares_.back());
  spares_.pop_back();
  return rows;
}

void RunningQuery::recycle(Rows rows) {
  rows.clear();
  std::lock_guard lock(mutex_);
  if (spares_.size() < kSpares) spares_.push_back(std::move(rows));
}

void RunningQuery::finish_whole(Result<QueryResult> outcome) {
  std::lock_guard lock(mutex_);
  whole_ = std::move(outcome);
  done_ = true;
  changed_.notify_all();
}

void RunningQuery::finish_pieces(Status outcome) {
  std::lock_guard lock(mutex_);
  if (!outcome.ok()) failure_ = std::move(outcome).take_error();
  done_ = true;
  changed_.notify_all();
}

void RunningQuery::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (!done_) cancelled_ = true;
    changed_.notify_all();
  }
  // Runs the backend's stop callback (a server-side cancel).
  stop_.request_stop();
}

void RunningQuery::abandon() {
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    stop = !done_;
    pieces_.clear();
    changed_.notify_all();
  }
  if (stop) stop_.request_stop();
}

Result<QueryResult> RunningQuery::wait_whole() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_ || cancelled_; });
  // A cancel that lands after the statement finished leaves its result; the
  // error a cancelled statement ends with is not shown.
  if (cancelled_ || !whole_) return query_cancelled();
  return std::move(*whole_);
}

bool RunningQuery::readable() const { return cancelled_ || done_ || !pieces_.empty(); }

Result<RunningQuery::Piece> RunningQuery::next_piece() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return readable(); });
  if (cancelled_) return query_cancelled();
  // Rows that came before a failure are not the answer: the failure is.
  if (failure_) return *failure_;
  if (pieces_.empty()) return make_error("The statement ended without a result");
  Piece next = std::move(pieces_.front());
  pieces_.pop_front();
  changed_.notify_all();
  return next;
}

bool RunningQuery::piece_ready() {
  std::lock_guard lock(mutex_);
  return readable();
}

}  // namespace kavrin
