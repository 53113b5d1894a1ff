/*
 * Groups rows into transactions on a BatchTarget and holds back their outcomes until the batch is
 * settled. insert_cells opens a batch when none is open, runs the row and keeps a copy of it with
 * its status; a full or old batch goes to commit_batch. If the batch is lost, settle_alone runs
 * its successful rows again one by one. finish must be called to commit the last batch, as the
 * destructor rolls it back.
 */
#include "db/batched_inserter.hpp"

#include "db/database.hpp"

namespace kavrin::db {

void PendingRows::add(std::span<const CellValue> row, Status status) {
  for (const auto& cell : row) {
    Stored stored;
    stored.kind = cell.kind;
    // Shares its storage with the other numbers and the offset, so it must be written before the
    // switch sets one of those.
    stored.integer = cell.integer;
    switch (cell.kind) {
      case CellValue::Kind::Text:
        // An offset stays right when text_ grows and moves, where a pointer would not.
        stored.offset = text_.size();
        stored.length = cell.text.size();
        text_.append(cell.text);
        break;
      case CellValue::Kind::Document:
        stored.offset = documents_.size();
        documents_.push_back(cell.document ? *cell.document : Json(nullptr));
        break;
      case CellValue::Kind::Unsigned:
        stored.unsigned_integer = cell.unsigned_integer;
        break;
      case CellValue::Kind::Real:
        stored.real = cell.real;
        break;
      default:
        break;
    }
    cells_.push_back(stored);
  }
  ends_.push_back(cells_.size());
  statuses_.push_back(std::move(status));
}

std::span<const CellValue> PendingRows::row(size_t i) {
  // Two rows of three cells give ends 3 and 6, so row 1 covers cells 3 to 5.
  const size_t begin = i == 0 ? 0 : ends_[i - 1];
  // The view is rebuilt on each call, so a span from an earlier call no longer shows its own row.
  view_.clear();
  for (size_t c = begin; c < ends_[i]; ++c) {
    const Stored& stored = cells_[c];
    CellValue cell{stored.kind};
    switch (stored.kind) {
      case CellValue::Kind::Text: cell.text = std::string_view(text_).substr(stored.offset, stored.length); break;
      case CellValue::Kind::Document: cell.document = &documents_[stored.offset]; break;
      case CellValue::Kind::Unsigned: cell.unsigned_integer = stored.unsigned_integer; break;
      case CellValue::Kind::Real: cell.real = stored.real; break;
      default: cell.integer = stored.integer; break;
    }
    view_.push_back(cell);
  }
  return view_;
}

// Everything is emptied together, since the cells hold offsets into the texts and documents.
void PendingRows::clear() {
  cells_.clear();
  ends_.clear();
  statuses_.clear();
  text_.clear();
  documents_.clear();
}

BatchedInserter::BatchedInserter(std::unique_ptr<BatchTarget> target, RowOutcomeFn on_outcome, BatchLimits limits,
                                 std::stop_token stop)
    : target_(std::move(target)), on_outcome_(std::move(on_outcome)), limits_(limits), stop_(std::move(stop)) {}

BatchedInserter::~BatchedInserter() {
  if (open_) target_->rollback();
}

void BatchedInserter::insert(std::vector<Json> values) { insert_cells(cell_values_of(values)); }

void BatchedInserter::insert_cells(std::span<const CellValue> values) {
  if (stop_.stop_requested()) return abandon();
  if (!open_) {
    // Without a transaction the row can still go in on its own.
    if (Status begun = target_->begin(); !begun.ok()) {
      Status alone = stop_.stop_requested() ? Status(query_cancelled()) : target_->run(values).status;
      if (!alone.ok() && stop_.stop_requested()) return;
      on_outcome_(alone);
      return;
    }
    open_ = true;
    started_ = std::chrono::steady_clock::now();
  }
  RowRun run = target_->run(values);
  // A row stopped on the server failed for the stop, not for its values.
  if (stop_.stop_requested()) return abandon();
  // Failed rows are kept too, so that outcomes are told in the order of insertion.
  pending_.add(values, std::move(run.status));
  if (run.batch_lost) {
    open_ = false;
    // The transaction must be ended before settle_alone, whose runs are each to commit by
    // themselves.
    target_->rollback();
    settle_alone();
    return;
  }
  // The age is looked at only when a row arrives, so a batch with no new rows stays open until
  // finish.
  if (pending_.size() >= limits_.rows || std::chrono::steady_clock::now() - started_ >= limits_.time) {
    commit_batch();
  }
}

void BatchedInserter::finish() {
  if (stop_.stop_requested()) return abandon();
  if (open_) commit_batch();
}

void BatchedInserter::commit_batch() {
  open_ = false;
  std::vector<Status> outcomes;
  outcomes.reserve(pending_.size());
  // Works on copies, because a failed commit may have changed entries, and settle_alone needs the
  // first statuses to know which rows to run again.
  for (size_t i = 0; i < pending_.size(); ++i) outcomes.push_back(pending_.status(i));
  if (target_->commit_rows(outcomes, pending_).ok()) {
    for (size_t i = 0; i < pending_.size(); ++i) pending_.status(i) = std::move(outcomes[i]);
    tell_pending();
    return;
  }
  target_->rollback();
  settle_alone();
}

void BatchedInserter::settle_alone() {
  for (size_t i = 0; i < pending_.size(); ++i) {
    const bool stopped_before = stop_.stop_requested();
    // A row that failed in the batch keeps its error and is not run again.
    if (pending_.status(i).ok() && !stopped_before) pending_.status(i) = target_->run(pending_.row(i)).status;
    // A row the stop cut off, or never ran, did not go in; the rows before it went in or failed on their own.
    if (stopped_before || (stop_.stop_requested() && !pending_.status(i).ok())) {
      for (size_t j = 0; j < i; ++j) on_outcome_(pending_.status(j));
      pending_.clear();
      return;
    }
  }
  tell_pending();
}

void BatchedInserter::tell_pending() {
  for (size_t i = 0; i < pending_.size(); ++i) on_outcome_(pending_.status(i));
  pending_.clear();
}

void BatchedInserter::abandon() {
  if (open_) target_->rollback();
  // Keeps the destructor from rolling back a second time.
  open_ = false;
  pending_.clear();
}

}  // namespace kavrin::db
