#include "db/mysql/pool.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "db/database.hpp"
#include "db/send_window_hook.hpp"
#include "db/session_state.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

// Kills the statement running on one connection, only while it runs. A KILL
// QUERY that reaches the server before the statement has started is forgotten
// there, so once fired the kill repeats until the statement is over.
class KillSwitch {
 public:
  KillSwitch(const MySqlConnectSettings& settings, MySqlConnection& target)
      : settings_(settings), target_(target), thread_id_(target.thread_id()) {}
  ~KillSwitch() { disarm(); }
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Called by the thread that requests the stop: the kills run on a thread of their own.
  void fire() {
    std::lock_guard lock(mutex_);
    if (!armed_ || fired_) return;
    fired_ = true;
    killer_ = std::thread([this] { kill_until_disarmed(); });
  }

  // The statement is over; a later stop request must not touch the connection.
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    wake_.notify_all();
    // Joined before the connection can be closed, so the socket is never cut after that.
    if (killer_.joinable()) killer_.join();
  }

  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  static constexpr std::chrono::milliseconds kRepeat{200};

  void kill_until_disarmed() {
    MySqlConnectSettings killer_settings = settings_;
    killer_settings.connect_timeout_seconds = 5;
    killer_settings.database.reset();
    auto killer = MySqlConnection::open(killer_settings);
    if (killer.ok()) (*killer)->set_io_timeout(killer_settings.connect_timeout_seconds);
    const std::string kill = fmt::format("KILL QUERY {}", thread_id_);
    std::unique_lock lock(mutex_);
    while (armed_) {
      lock.unlock();
      if (!killer.ok() || !(*killer)->run(kill).ok()) {
        // The server cannot be told: cut the link so the blocked call returns all the same.
        target_.shut_down_socket();
        return;
      }
      lock.lock();
      wake_.wait_for(lock, kRepeat, [this] { return !armed_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread killer_;
  const MySqlConnectSettings& settings_;
  MySqlConnection& target_;
  const unsigned long thread_id_;
  bool armed_ = true;
  bool fired_ = false;
};

template <class R, class F>
R MySqlSession::guarded(const std::stop_token& stop, std::string_view sql, F&& statement) {
  if (!lease_) return make_error(db::kPoolClosed);
  if (stop.stop_requested() || killed()) return query_cancelled();
  if (watch_) {
    // The session's own watch kills it; the connection is closed at the session's end.
    db::enter_send_window(sql);
    R result = statement(lease_.get());
    if (killed()) return query_cancelled();
    // Closed at the session's end, once the watch can no longer reach it.
    if (lease_->broken()) changed_ = true;
    return result;
  }
  KillSwitch kill_switch(*settings_, lease_.get());
  std::optional<R> result;
  {
    std::stop_callback on_stop(stop, [&] { kill_switch.fire(); });
    // The last check before the statement goes out; from here on only a kill stops it.
    if (stop.stop_requested()) {
      result.emplace(query_cancelled());
    } else {
      db::enter_send_window(sql);
      result.emplace(statement(lease_.get()));
    }
    kill_switch.disarm();
  }
  if (kill_switch.fired()) {
    // Whatever state the kill left behind, this connection is not lent again.
    lease_.discard();
    // A killed SLEEP() answers 1 without an error; a stopped statement is cancelled whatever it answered.
    return query_cancelled();
  } else if (lease_->broken()) {
    lease_.discard();
  }
  return std::move(*result);
}

Result<uint64_t> MySqlSession::run(std::string_view sql, std::stop_token stop) {
  return guarded<Result<uint64_t>>(stop, sql, [&](MySqlConnection& c) { return c.run(sql); });
}

Status MySqlSession::stream(std::string_view sql, RowSink& sink, std::stop_token stop) {
  return guarded<Status>(stop, sql, [&](MySqlConnection& c) { return c.stream(sql, sink); });
}

Result<TextResult> MySqlSession::query(std::string_view sql, std::stop_token stop) {
  return guarded<Result<TextResult>>(stop, sql, [&](MySqlConnection& c) { return c.query(sql); });
}

Result<TextResult> MySqlSession::query_bound(std::string_view sql, const std::vector<OptBytes>& params,
                                             std::stop_token stop) {
  return guarded<Result<TextResult>>(stop, sql, [&](MySqlConnection& c) { return c.query_bound(sql, params); });
}

Result<uint64_t> MySqlSession::execute_bound(std::string_view sql, const std::vector<OptBytes>& params,
                                             std::stop_token stop) {
  return guarded<Result<uint64_t>>(stop, sql, [&](MySqlConnection& c) { return c.execute_bound(sql, params); });
}

Result<UpdateCount> MySqlSession::execute_typed(std::string_view sql, const std::vector<BoundParam>& params,
                                               std::stop_token stop) {
  return guarded<Result<UpdateCount>>(stop, sql, [&](MySqlConnection& c) { return c.execute_typed(sql, params); });
}

Status MySqlSession::use_database(std::string_view database, std::stop_token stop) {
  const OptText& opened = settings_->database;
  const bool back_home = opened && !opened->empty() && *opened == database;
  // Marked before the statement: a failed USE may still have left the connection elsewhere.
  switched_ = true;
  auto done = run("USE " + quote_backtick(database) + ";", stop);
  if (!done.ok()) return std::move(done).take_error();
  if (back_home) switched_ = false;
  return {};
}

MySqlSession::MySqlSession(ConnectionPool::Lease lease, std::shared_ptr<const MySqlConnectSettings> settings)
    : lease_(std::move(lease)), settings_(std::move(settings)) {}

MySqlSession::MySqlSession(MySqlSession&&) noexcept = default;

MySqlSession::~MySqlSession() { give_back(); }

void MySqlSession::kill_on_stop(std::stop_token stop) {
  if (!lease_ || watch_) return;
  watch_ = std::make_unique<KillSwitch>(*settings_, lease_.get());
  on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(stop), std::function<void()>([watch = watch_.get()] { watch->fire(); }));
}

bool MySqlSession::killed() const { return watch_ && watch_->fired(); }

void MySqlSession::give_back() {
  if (watch_) {
    on_stop_.reset();
    watch_->disarm();
    const bool fired = watch_->fired();
    watch_.reset();
    // Whatever a kill left behind (an open transaction, a statement cut short), it is not lent again.
    if (fired && lease_) lease_.discard();
  }
  if (!lease_) return;
  if (changed_) {
    lease_.discard();
    return;
  }
  if (!switched_) return;
  const OptText& opened = settings_->database;
  if (!opened || opened->empty() || !use_database(*opened, {}).ok() || switched_) {
    if (lease_) lease_.discard();
  }
}

bool MySqlSession::note_session_change(std::string_view upper_query) {
  if (!lease_) return false;
  if (sets_session_state(upper_query) || lease_->session_changed()) changed_ = true;
  return changed_;
}

Result<std::shared_ptr<MySqlPool>> MySqlPool::open(MySqlConnectSettings settings, db::PoolOptions options) {
  auto shared = std::make_shared<const MySqlConnectSettings>(std::move(settings));
  auto opener = [shared]() { return MySqlConnection::open(*shared); };
  auto tester = [](MySqlConnection& c) { return c.ping(); };
  KAVRIN_TRY(pool, ConnectionPool::create(options, opener, tester));
  return std::shared_ptr<MySqlPool>(new MySqlPool(std::move(pool), std::move(shared)));
}

Result<MySqlSession> MySqlPool::session(std::stop_token stop) {
  auto lease = pool_->acquire(stop);
  if (!lease.ok()) {
    if (stop.stop_requested()) return query_cancelled();
    return std::move(lease).take_error();
  }
  return MySqlSession(std::move(lease).value(), settings_);
}

Result<TextResult> MySqlPool::query(std::string_view sql, std::stop_token stop) {
  KAVRIN_TRY(s, session(stop));
  return s.query(sql, stop);
}

Result<TextResult> MySqlPool::query_bound(std::string_view sql, const std::vector<OptBytes>& params,
                                          std::stop_token stop) {
  KAVRIN_TRY(s, session(stop));
  return s.query_bound(sql, params, stop);
}

Result<uint64_t> MySqlPool::run(std::string_view sql, std::stop_token stop) {
  KAVRIN_TRY(s, session(stop));
  return s.run(sql, stop);
}

}  // namespace kavrin::mysql
