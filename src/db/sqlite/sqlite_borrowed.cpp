/*
 * Leases a pooled connection, ties a stop token to it, and on destruction either lets the lease
 * return it or discards it.
 */
#include "db/sqlite/sqlite_borrowed.hpp"

namespace kavrin::db::sqlite {

Result<Borrowed> Borrowed::take(SqlitePool& pool, const std::stop_token& stop) {
  auto lease = pool.acquire(stop);
  if (!lease.ok()) {
    // Once stop was requested, a failed acquire is reported as a cancellation, whatever error the
    // pool gave.
    if (stop.stop_requested()) return query_cancelled();
    return std::move(lease).take_error();
  }
  return Borrowed(std::move(lease).value(), stop);
}

// interrupt_ is built from stop_ and lease_, so both must stay declared before it.
Borrowed::Borrowed(SqlitePool::Lease lease, const std::stop_token& stop)
    : lease_(std::move(lease)), stop_(stop), interrupt_(std::make_unique<InterruptOnStop>(stop_, *lease_)) {}

Borrowed::~Borrowed() {
  if (!lease_) return;  // moved from
  interrupt_.reset();   // waits for a running interrupt before the connection can go
  if (stop_.stop_requested() || lease_->in_transaction()) lease_.discard();
}

Error Borrowed::fail(Error error) const {
  if (stop_.stop_requested()) return query_cancelled();
  return error;
}

}  // namespace kavrin::db::sqlite
