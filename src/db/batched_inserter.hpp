#pragma once
// The batching shared by the backends whose statements answer one at a time
// (SQLite, MySQL): rows run through one prepared INSERT inside a transaction
// committed every few thousand rows or fraction of a second. A row's outcome
// is told once its batch is committed; when the server drops a batch (a
// failed COMMIT, a deadlock that rolled the transaction back) every row that
// had gone in runs again on its own, so each still gets the outcome it would
// have had alone.

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "db/row_inserter.hpp"

namespace kavrin::db {

// What one row's run did.
struct RowRun {
  Status status;
  // The server ended the open transaction (its earlier rows are gone).
  bool batch_lost = false;
};

// One prepared INSERT on one held connection.
class BatchTarget {
 public:
  virtual ~BatchTarget() = default;
  virtual Status begin() = 0;
  // Inside a batch after begin(), else on its own (committed by itself).
  virtual RowRun run(std::span<const Json> values) = 0;
  virtual Status commit() = 0;
  // As commit(), for a target that sends a batch's rows at its end: it may
  // refuse some of them, setting their entries of `outcomes` (one per row of
  // the batch, in order) while the others go in.
  virtual Status commit_rows(std::span<Status> outcomes) {
    (void)outcomes;
    return commit();
  }
  virtual void rollback() = 0;
};

struct BatchLimits {
  size_t rows = 5000;
  std::chrono::milliseconds time{250};
};

class BatchedInserter final : public RowInserter {
 public:
  BatchedInserter(std::unique_ptr<BatchTarget> target, RowOutcomeFn on_outcome, BatchLimits limits = {});
  // Unfinished: the open batch is rolled back and its outcomes are not told.
  ~BatchedInserter() override;

  void insert(std::vector<Json> values) override;
  void finish() override;

 private:
  struct Pending {
    std::vector<Json> values;
    Status status;
  };
  void commit_batch();
  // The batch is gone: every row of it that had gone in runs again alone.
  void settle_alone();
  void tell_pending();

  std::unique_ptr<BatchTarget> target_;
  RowOutcomeFn on_outcome_;
  BatchLimits limits_;
  std::vector<Pending> pending_;
  bool open_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kavrin::db
