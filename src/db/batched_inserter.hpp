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
#include <stop_token>
#include <vector>

#include "db/row_inserter.hpp"

namespace kavrin::db {

// What one row's run did.
struct RowRun {
  Status status;
  // The server ended the open transaction (its earlier rows are gone).
  bool batch_lost = false;
};

// The rows of an open batch, kept for the case that they must run again:
// their texts laid end to end, so a row costs no allocation of its own.
class PendingRows {
 public:
  void add(std::span<const CellValue> row, Status status);
  size_t size() const { return statuses_.size(); }
  // The row's values, valid until the next add or clear.
  std::span<const CellValue> row(size_t i);
  Status& status(size_t i) { return statuses_[i]; }
  void clear();

 private:
  // A cell in 24 bytes: its number, or where its text or document is kept.
  struct Stored {
    CellValue::Kind kind = CellValue::Kind::Null;
    union {
      int64_t integer;
      uint64_t unsigned_integer;
      double real;
      size_t offset;
    };
    size_t length = 0;
  };
  std::vector<Stored> cells_;
  std::vector<size_t> ends_;  // where each row ends in cells_
  std::vector<Status> statuses_;
  std::string text_;
  std::vector<Json> documents_;
  std::vector<CellValue> view_;
};

// One prepared INSERT on one held connection.
class BatchTarget {
 public:
  virtual ~BatchTarget() = default;
  virtual Status begin() = 0;
  // Inside a batch after begin(), else on its own (committed by itself).
  virtual RowRun run(std::span<const CellValue> values) = 0;
  virtual Status commit() = 0;
  // As commit(), for a target that sends a batch's rows at its end: it may
  // refuse some of them, setting their entries of `outcomes` (one per row of
  // the batch, in order) while the others go in. `rows` are the batch's rows.
  virtual Status commit_rows(std::span<Status> outcomes, PendingRows& rows) {
    (void)outcomes;
    (void)rows;
    return commit();
  }
  virtual void rollback() = 0;
};

struct BatchLimits {
  size_t rows = 5000;
  std::chrono::milliseconds time{250};
};

// Once `stop` is requested nothing more is sent: the open batch is rolled
// back and the outcomes of its rows are not told, as none of them went in.
class BatchedInserter final : public RowInserter {
 public:
  BatchedInserter(std::unique_ptr<BatchTarget> target, RowOutcomeFn on_outcome, BatchLimits limits = {},
                  std::stop_token stop = {});
  // Unfinished: the open batch is rolled back and its outcomes are not told.
  ~BatchedInserter() override;

  void insert(std::vector<Json> values) override;
  void insert_cells(std::span<const CellValue> values) override;
  void finish() override;

 private:
  void commit_batch();
  // The batch is gone: every row of it that had gone in runs again alone.
  void settle_alone();
  void tell_pending();
  // After a stop: the open batch is given up untold.
  void abandon();

  std::unique_ptr<BatchTarget> target_;
  RowOutcomeFn on_outcome_;
  BatchLimits limits_;
  std::stop_token stop_;
  PendingRows pending_;
  bool open_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kavrin::db
