#pragma once
// One pooled connection borrowed for the length of an operation, with the
// stop token wired to sqlite3_interrupt. A connection whose operation was
// cancelled, or that is left inside a transaction, is closed rather than
// returned, so the pool never lends one mid-statement.

#include <memory>
#include <stop_token>

#include "db/sqlite/sqlite_database.hpp"

namespace kavrin::db::sqlite {

class Borrowed {
 public:
  static Result<Borrowed> take(SqlitePool& pool, const std::stop_token& stop);

  Borrowed(Borrowed&&) noexcept = default;
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed();

  Connection& conn() const { return *lease_; }
  Connection* operator->() const { return &*lease_; }
  // The text to report for a failed step: the cancellation text once stop was
  // requested (SQLite then only says "interrupted"), else the error itself.
  Error fail(Error error) const;
  Status check(Status status) const { return status.ok() ? status : Status(fail(std::move(status).take_error())); }
  // Closes the connection instead of returning it (its settings are unknown).
  void discard() {
    interrupt_.reset();
    lease_.discard();
  }

 private:
  Borrowed(SqlitePool::Lease lease, const std::stop_token& stop);

  SqlitePool::Lease lease_;
  std::stop_token stop_;
  std::unique_ptr<InterruptOnStop> interrupt_;
};

}  // namespace kavrin::db::sqlite
