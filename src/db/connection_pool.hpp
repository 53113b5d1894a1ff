#pragma once
// A small blocking pool of database connections, shared by the MariaDB, libpq and SQLite backends.
//
// Connections are opened on demand up to `max_connections`; none is kept open at minimum beyond the
// first one, which `create` opens so that a bad address or password is reported at once. Connection
// ages are read from the injected clock; the acquire wait is a real timed wait on steady_clock.
// Idle and over-age connections are reaped lazily, at the next acquire or on return.
//
// A Lease keeps its pool alive, so a lent connection can always come back (and be closed) even when
// every other owner has dropped the pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kavrin::db {

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr const char* kPoolClosed = "the connection pool is closed";
inline constexpr const char* kPoolAcquireCancelled = "cancelled while waiting for an open connection";

struct PoolOptions {
  size_t max_connections = 10;  // 0 is taken as 1: a pool that can lend nothing would only time out
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};    // zero: idle connections are never reaped
  std::chrono::milliseconds max_lifetime{1'800'000};  // zero: connections are never replaced for age
  bool test_before_acquire = true;
};

template <class Conn>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Conn>> {
  struct Tag {};

 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;  // its error text is the driver's
  using Tester = std::function<Status(Conn&)>;                     // may be empty: nothing to test
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Opens and tests a first connection and keeps it idle; its error fails creation unchanged.
  static Result<std::shared_ptr<ConnectionPool>> create(PoolOptions options, Opener opener, Tester tester,
                                                        Clock clock = &std::chrono::steady_clock::now) {
    if (!opener) return make_error("no connection opener was given");
    if (!clock) clock = &std::chrono::steady_clock::now;
    if (options.max_connections == 0) options.max_connections = 1;
    auto pool = std::make_shared<ConnectionPool>(Tag{}, options, std::move(opener), std::move(tester),
                                                 std::move(clock));
    KAVRIN_TRY(first, pool->open_one());
    KAVRIN_CHECK(pool->test_one(*first));
    const TimePoint now = pool->clock_();
    pool->idle_.push_back(Idle{std::move(first), now, now});
    pool->total_ = 1;
    return pool;
  }

  ConnectionPool(Tag, PoolOptions options, Opener opener, Tester tester, Clock clock)
      : options_(options), opener_(std::move(opener)), tester_(std::move(tester)), clock_(std::move(clock)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A lent connection. Goes back to the pool on destruction unless discarded.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), created_(other.created_) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        return_to_pool();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { return_to_pool(); }

    Conn& get() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    explicit operator bool() const noexcept { return conn_ != nullptr; }

    // Closes the connection instead of returning it: after a cancelled or broken statement its state
    // is unknown, so it must never be lent again.
    void discard() noexcept {
      if (conn_) pool_->forget(std::move(conn_));
      pool_.reset();
    }

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Conn> conn, TimePoint created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

    void return_to_pool() noexcept {
      if (conn_) pool_->give_back(std::move(conn_), created_);
      pool_.reset();
    }

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Conn> conn_;
    TimePoint created_{};
  };

  // Lends a connection: an idle one (tested first), else a new one while fewer than max_connections
  // exist, else waits for one to come back until acquire_timeout has passed. A stop request on
  // `stop` ends the wait at once.
  Result<Lease> acquire(std::stop_token stop = {}) {
    const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return make_error(kPoolClosed);
      if (stop.stop_requested()) return make_error(kPoolAcquireCancelled);
      std::vector<std::unique_ptr<Conn>> doomed = reap_idle();
      if (!doomed.empty()) {
        // Closed outside the lock, and counted until they are: close() must not
        // return while one of them is still open.
        const size_t reaped = doomed.size();
        lock.unlock();
        doomed.clear();
        lock.lock();
        total_ -= reaped;
        cv_.notify_all();
        continue;
      }

      if (!idle_.empty()) {
        // Most recently returned first, so that surplus connections sit idle and get reaped.
        Idle entry = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        Status tested = options_.test_before_acquire ? test_one(*entry.conn) : Status{};
        if (tested.ok()) return hand_out(std::move(entry.conn), entry.created, stop);
        entry.conn.reset();  // dead: close it and look again
        lock.lock();
        --total_;
        cv_.notify_all();
        continue;
      }

      if (total_ < options_.max_connections) {
        ++total_;  // hold the slot while opening outside the lock
        lock.unlock();
        const TimePoint created = clock_();
        auto opened = open_one();
        if (!opened.ok()) {
          lock.lock();
          --total_;
          cv_.notify_all();
          return std::move(opened).take_error();
        }
        return hand_out(std::move(opened).value(), created, stop);
      }

      const bool ready = cv_.wait_until(lock, stop, deadline, [&] {
        return closed_ || !idle_.empty() || total_ < options_.max_connections;
      });
      if (!ready) return make_error(stop.stop_requested() ? kPoolAcquireCancelled : kPoolTimedOut);
    }
  }

  // Refuses new acquires, closes the idle connections and waits until every lent one is back (and
  // closed). Safe to call more than once. Must not be called by a thread that holds a Lease of this
  // pool: it would wait for itself.
  void close() {
    std::vector<std::unique_ptr<Conn>> doomed;
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (Idle& entry : idle_) doomed.push_back(std::move(entry.conn));
    idle_.clear();
    cv_.notify_all();
    lock.unlock();
    const size_t closing = doomed.size();
    doomed.clear();
    lock.lock();
    total_ -= closing;
    cv_.notify_all();
    cv_.wait(lock, [&] { return total_ == 0; });
  }

  // Open connections: idle, lent and being opened.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    TimePoint created;
    TimePoint returned;
  };

  bool past_lifetime(TimePoint created, TimePoint now) const {
    return options_.max_lifetime.count() > 0 && now - created >= options_.max_lifetime;
  }

  // Takes the expired idle connections out (the caller holds the lock), to be closed outside it;
  // they stay counted in total_ until the caller has closed them.
  std::vector<std::unique_ptr<Conn>> reap_idle() {
    std::vector<std::unique_ptr<Conn>> doomed;
    if (idle_.empty()) return doomed;
    const TimePoint now = clock_();
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool idle_too_long = options_.idle_timeout.count() > 0 && now - it->returned >= options_.idle_timeout;
      if (idle_too_long || past_lifetime(it->created, now)) {
        doomed.push_back(std::move(it->conn));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    return doomed;
  }

  // `conn` is in no list and counted in total_; the lock is not held.
  Result<Lease> hand_out(std::unique_ptr<Conn> conn, TimePoint created, const std::stop_token& stop) {
    bool closed;
    {
      std::lock_guard lock(mutex_);
      closed = closed_;
    }
    if (closed || stop.stop_requested()) {
      give_back(std::move(conn), created);  // sound: kept for others unless the pool is closed
      return make_error(closed ? kPoolClosed : kPoolAcquireCancelled);
    }
    return Lease(this->shared_from_this(), std::move(conn), created);
  }

  void give_back(std::unique_ptr<Conn> conn, TimePoint created) noexcept {
    std::unique_lock lock(mutex_);
    const TimePoint now = clock_();
    if (closed_ || past_lifetime(created, now)) {
      // Closed before it stops being counted, so that close() returns only once it is.
      lock.unlock();
      conn.reset();
      lock.lock();
      --total_;
      cv_.notify_all();
      return;
    }
    idle_.push_back(Idle{std::move(conn), created, now});
    cv_.notify_all();
  }

  void forget(std::unique_ptr<Conn> conn) noexcept {
    conn.reset();
    std::lock_guard lock(mutex_);
    --total_;
    cv_.notify_all();
  }

  // Opener and tester are the backend's code: an exception from them becomes an error text here.
  Result<std::unique_ptr<Conn>> open_one() {
    try {
      auto opened = opener_();
      if (opened.ok() && !opened.value()) return make_error("the connection opener returned no connection");
      return opened;
    } catch (const std::exception& e) {
      return make_error(e.what());
    } catch (...) {
      return make_error("opening a connection failed");
    }
  }

  Status test_one(Conn& conn) {
    if (!tester_) return {};
    try {
      return tester_(conn);
    } catch (const std::exception& e) {
      return make_error(e.what());
    } catch (...) {
      return make_error("testing a connection failed");
    }
  }

  const PoolOptions options_;
  const Opener opener_;
  const Tester tester_;
  const Clock clock_;

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Idle> idle_;
  size_t total_ = 0;  // idle + lent + being opened
  bool closed_ = false;
};

}  // namespace kavrin::db
