// Opening and closing a SQL Server connection, and holding its client.
#include <fmt/format.h>

#include "db/sqlserver/sqlserver_database.hpp"
#include "db/utils.hpp"

namespace kavrin::sqlserver {

// Takes the next ticket and sleeps until serving_ reaches it, so admission follows ticket order.
// Returns false, without the lock, when the stop token fires first; the caller must then not call
// unlock.
bool FifoLock::lock(std::stop_token stop) {
  std::unique_lock guard(mutex_);
  uint64_t ticket = next_ticket_++;
  if (turn_.wait(guard, stop, [&] { return serving_ == ticket; })) return true;
  // The number stays on record because serving_ steps through the tickets one by one and would
  // otherwise halt at one nobody waits for.
  abandoned_.insert(ticket);
  return false;
}

void FifoLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
    // With serving_ now 5 and tickets 5 and 6 abandoned, this moves on to 7.
    while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
      abandoned_.erase(abandoned_.begin());
      ++serving_;
    }
  }
  turn_.notify_all();
}

SqlServerDatabase::SqlServerDatabase(OptText configured_database, std::unique_ptr<TdsClient> client)
    : configured_database_(std::move(configured_database)),
      login_database_(client->current_database()),
      client_(std::move(client)) {}

Result<std::shared_ptr<SqlServerDatabase>> SqlServerDatabase::create(const ConnectionConfig& config,
                                                                     const TlsOptions& tls, int login_timeout_seconds) {
  KAVRIN_TRY(client, TdsClient::connect(config, tls, login_timeout_seconds));
  // Plain new, since make_shared cannot reach the private constructor.
  return std::shared_ptr<SqlServerDatabase>(new SqlServerDatabase(config.database, std::move(client)));
}

Result<SqlServerDatabase::Hold> SqlServerDatabase::hold(std::stop_token stop) {
  if (!lock_.lock(stop)) return query_cancelled();
  if (!client_) {
    // No Hold exists yet to release the lock, so it is done by hand.
    lock_.unlock();
    return make_error("Connection closed");
  }
  return Hold(lock_, *client_);
}

Status SqlServerDatabase::switch_context(TdsClient& client, const std::string& context, std::stop_token stop) {
  NoResults sink;
  Status st = client.execute(fmt::format("USE {};", quote_bracket(context)), sink, std::move(stop));
  // The cancellation text passes unchanged, so callers can still recognise it by comparison.
  if (st.ok() || st.error() == kQueryCancelledText) return st;
  return make_error(fmt::format("Failed to switch database context to `{}`: {}", context, st.error()));
}

Status SqlServerDatabase::switch_for_write(TdsClient& client, const OptText& catalog, std::stop_token stop) {
  OptText login = login_database_.empty() ? OptText{} : OptText(login_database_);
  auto context = get_effective_context(catalog, configured_database_, login);
  if (!context) return {};
  return switch_context(client, *context, std::move(stop));
}

Result<uint64_t> SqlServerDatabase::run_write(const std::string& statement, const OptText& catalog,
                                              std::stop_token stop) {
  // One hold spans the USE and the statement; otherwise another operation could switch the
  // database between them.
  KAVRIN_TRY(held, hold(stop));
  KAVRIN_CHECK(switch_for_write(held.client(), catalog, stop));
  CountSink sink;
  KAVRIN_CHECK(held.client().execute(statement, sink, stop));
  return sink.total;
}

void SqlServerDatabase::close() {
  // Waits for the running operation to finish; the emptied slot then makes later hold calls fail.
  lock_.lock(std::stop_token{});
  std::unique_ptr<TdsClient> client = std::move(client_);
  client.reset();  // dbclose: failures to close cleanly are not reported
  lock_.unlock();
}

}  // namespace kavrin::sqlserver
