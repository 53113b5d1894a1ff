#include "db/batched_inserter.hpp"

namespace kavrin::db {

BatchedInserter::BatchedInserter(std::unique_ptr<BatchTarget> target, RowOutcomeFn on_outcome, BatchLimits limits)
    : target_(std::move(target)), on_outcome_(std::move(on_outcome)), limits_(limits) {}

BatchedInserter::~BatchedInserter() {
  if (open_) target_->rollback();
}

void BatchedInserter::insert(std::vector<Json> values) {
  if (!open_) {
    // Without a transaction the row can still go in on its own.
    if (Status begun = target_->begin(); !begun.ok()) {
      on_outcome_(target_->run(values).status);
      return;
    }
    open_ = true;
    started_ = std::chrono::steady_clock::now();
  }
  RowRun run = target_->run(values);
  pending_.push_back({std::move(values), std::move(run.status)});
  if (run.batch_lost) {
    open_ = false;
    target_->rollback();
    settle_alone();
    return;
  }
  if (pending_.size() >= limits_.rows || std::chrono::steady_clock::now() - started_ >= limits_.time) {
    commit_batch();
  }
}

void BatchedInserter::finish() {
  if (open_) commit_batch();
}

void BatchedInserter::commit_batch() {
  open_ = false;
  std::vector<Status> outcomes;
  outcomes.reserve(pending_.size());
  for (const auto& row : pending_) outcomes.push_back(row.status);
  if (target_->commit_rows(outcomes).ok()) {
    for (size_t i = 0; i < pending_.size(); ++i) pending_[i].status = std::move(outcomes[i]);
    tell_pending();
    return;
  }
  target_->rollback();
  settle_alone();
}

void BatchedInserter::settle_alone() {
  for (auto& row : pending_) {
    if (row.status.ok()) row.status = target_->run(row.values).status;
  }
  tell_pending();
}

void BatchedInserter::tell_pending() {
  for (const auto& row : pending_) on_outcome_(row.status);
  pending_.clear();
}

}  // namespace kavrin::db
