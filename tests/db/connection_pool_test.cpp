/*
 * Runs the connection pool against a fake server to pin when it opens, tests, lends, keeps and
 * closes connections. The fixture hands the pool three callbacks, an opener, a tester and a clock,
 * which all work on state the test can change. Connections are numbered in the order they open, so
 * an id shows whether a test got the old connection or a fresh one. Leases return their connection
 * when they are destroyed, so scopes and resets decide when that happens. The last tests use many
 * threads and check the totals after joining them.
 */
#include "db/connection_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::db {
namespace {

using namespace std::chrono_literals;

// Stands in for a database server: hands out numbered connections, counts them, and decides which
// ones have gone dead.
struct FakeServer {
  // Guards the plain fields below inside the callbacks. The counters are atomic instead, because
  // connections change them as they come and go without taking this lock.
  std::mutex mutex;
  int next_id = 1;
  std::set<int> dead;
  std::optional<std::string> refuse;  // every open fails with this text
  std::chrono::milliseconds open_delay{0};
  std::atomic<int> live{0};
  std::atomic<int> max_live{0};
  std::atomic<int> closed{0};
  std::atomic<int> tests{0};
};

// Counts itself in when built and out when destroyed, so a live count of zero proves that every
// connection object is gone.
struct FakeConn {
  FakeConn(FakeServer& server, int id) : server(server), id(id) {
    const int now_live = ++server.live;
    int seen = server.max_live.load();
    // Raises the peak without a lock. When another thread changes max_live first, the failed
    // exchange reloads seen, and the loop ends once the stored peak is at least now_live.
    while (now_live > seen && !server.max_live.compare_exchange_weak(seen, now_live)) {
    }
  }
  ~FakeConn() {
    --server.live;
    ++server.closed;
  }
  FakeServer& server;
  const int id;
};

using Pool = ConnectionPool<FakeConn>;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so a pool must not outlive the test that made it.
  Result<std::shared_ptr<Pool>> try_make(PoolOptions options) {
    auto opener = [this]() -> Result<std::unique_ptr<FakeConn>> {
      std::unique_lock lock(server_.mutex);
      if (server_.refuse) return make_error(*server_.refuse);
      const int id = server_.next_id++;
      const auto delay = server_.open_delay;
      // Released before the delay so that several opens can overlap; sleeping under the lock would
      // line them up and hide a pool that opens too many.
      lock.unlock();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return std::make_unique<FakeConn>(server_, id);
    };
    auto tester = [this](FakeConn& conn) -> Status {
      // Counted before the verdict, so a test that fails counts as well.
      ++server_.tests;
      std::lock_guard lock(server_.mutex);
      if (server_.dead.count(conn.id)) return make_error("server has gone away");
      return {};
    };
    // Time for ages and idle periods moves only when a test calls advance. Waiting for a free
    // connection still takes real time, as the timeout test passes without advancing this clock.
    auto clock = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(now_ms_.load()); };
    return Pool::create(options, opener, tester, clock);
  }

  std::shared_ptr<Pool> make(PoolOptions options = {}) {
    auto pool = try_make(options);
    EXPECT_TRUE(pool.ok()) << pool.error();
    return pool.value();
  }

  void advance(std::chrono::milliseconds by) { now_ms_ += by.count(); }
  // Only marks the id. The connection stays open until the pool tests it and finds out.
  void kill(int id) {
    std::lock_guard lock(server_.mutex);
    server_.dead.insert(id);
  }

  FakeServer server_;
  std::atomic<long long> now_ms_{1'000'000};
};

TEST_F(ConnectionPoolTest, CreationOpensAndTestsOneConnection) {
  auto pool = make();
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_EQ(server_.tests, 1);

  auto first = pool->acquire();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->get().id, 1);
  auto second = pool->acquire();
  ASSERT_TRUE(second.ok()) << second.error();
  // The first connection is still lent, so the second acquire had to open another.
  EXPECT_EQ((*second)->id, 2);
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_EQ(pool->idle(), 0u);
}

TEST_F(ConnectionPoolTest, CreationFailsWithTheDriversTextUnchanged) {
  struct Case {
    std::optional<std::string> refuse;
    bool first_dead;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Access denied for user 'root'@'localhost' (using password: YES)", false,
       "Access denied for user 'root'@'localhost' (using password: YES)"},
      {std::nullopt, true, "server has gone away"},  // opened, but its test failed
  };
  for (const Case& c : cases) {
    server_.refuse = c.refuse;
    server_.dead.clear();
    // next_id is the number the coming open will take, so the connection is marked dead before it
    // exists. The refused open in the case before used up no number.
    if (c.first_dead) server_.dead.insert(server_.next_id);
    auto pool = try_make({});
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error(), c.expected);
    EXPECT_EQ(server_.live, 0) << "a connection that failed its test is closed";
  }
}

TEST_F(ConnectionPoolTest, WaiterGetsTheReturnedConnection) {
  auto pool = make({.max_connections = 1, .acquire_timeout = 10s});
  // Held in an optional so that reset() can return the connection at a chosen moment.
  std::optional<Pool::Lease> held(std::move(pool->acquire().value()));

  std::optional<Result<Pool::Lease>> waited;
  std::thread waiter([&] { waited.emplace(pool->acquire()); });
  std::this_thread::sleep_for(20ms);  // let it wait; correctness does not depend on it
  held.reset();
  waiter.join();

  ASSERT_TRUE(waited->ok()) << waited->error();
  // With a limit of one the waiter cannot open its own connection; id 1 shows it got the one that
  // was returned.
  EXPECT_EQ((*waited)->get().id, 1);
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(ConnectionPoolTest, TimesOutWhenEveryConnectionIsLent) {
  auto pool = make({.max_connections = 2, .acquire_timeout = 50ms});
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a.ok() && b.ok());

  auto third = pool->acquire();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "pool timed out while waiting for an open connection");
  // The acquire that timed out left no slot reserved behind it.
  EXPECT_EQ(pool->size(), 2u);
}

TEST_F(ConnectionPoolTest, TestBeforeHandOutReplacesADeadConnection) {
  auto pool = make();
  // Connection 1 is idle in the pool at this point. The acquire tests it, closes it and opens
  // number 2 in the same slot, so the caller never sees the failure.
  kill(1);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease.ok()) << lease.error();
  EXPECT_EQ(lease->get().id, 2);
  EXPECT_EQ(server_.closed, 1);
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(ConnectionPoolTest, WithoutTestBeforeAcquireTheIdleConnectionIsHandedOutAsIs) {
  auto pool = make({.test_before_acquire = false});
  kill(1);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->get().id, 1);
  EXPECT_EQ(server_.tests, 1);  // only the one at creation
}

TEST_F(ConnectionPoolTest, ConnectionPastItsLifetimeIsClosedOnReturn) {
  auto pool = make();
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.ok());
    // Exactly 1800 s is already too old under the default options; the 1799 s in the next test are
    // not.
    advance(1800s);
  }
  EXPECT_EQ(server_.closed, 1);
  EXPECT_EQ(pool->size(), 0u);

  auto next = pool->acquire();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->get().id, 2);
}

TEST_F(ConnectionPoolTest, IdleConnectionPastItsLifetimeIsReplacedAtTheNextAcquire) {
  auto pool = make();
  {
    auto lease = pool->acquire();
    advance(1799s);  // returned just before its lifetime ends
  }
  EXPECT_EQ(pool->idle(), 1u);
  advance(2s);  // idle for only two seconds, but 1801 s old
  auto lease = pool->acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->get().id, 2);
  EXPECT_EQ(server_.closed, 1);
}

TEST_F(ConnectionPoolTest, ReapsConnectionsIdleLongerThanTheIdleTimeout) {
  auto pool = make();
  std::optional<Pool::Lease> a(std::move(pool->acquire().value()));
  std::optional<Pool::Lease> b(std::move(pool->acquire().value()));
  ASSERT_EQ((*a)->id, 1);
  a.reset();  // idle from now
  advance(500s);
  b.reset();  // idle from 500 s later
  // By now the first has been idle for 601 s and the second for 101 s. Both are 601 s old, well
  // below the lifetime, so only the idle time can tell them apart.
  advance(101s);

  auto lease = pool->acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->get().id, 2) << "idle time counts from the return, not from the opening";
  EXPECT_EQ(server_.closed, 1);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle(), 0u);
}

TEST_F(ConnectionPoolTest, DiscardClosesTheConnectionAndFreesItsSlot) {
  // With a single slot the second acquire can succeed only if discard gave the slot back;
  // otherwise it would time out after 50 ms.
  auto pool = make({.max_connections = 1, .acquire_timeout = 50ms});
  auto lease = pool->acquire();
  ASSERT_TRUE(lease.ok());
  lease->discard();
  EXPECT_FALSE(static_cast<bool>(*lease));
  EXPECT_EQ(server_.closed, 1);
  EXPECT_EQ(pool->size(), 0u);

  auto next = pool->acquire();
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->get().id, 2);
}

TEST_F(ConnectionPoolTest, MoveAssigningALeaseReturnsTheConnectionItHeld) {
  auto pool = make();
  Pool::Lease a = std::move(pool->acquire().value());
  Pool::Lease b = std::move(pool->acquire().value());
  // The lease being overwritten gives connection 1 back to the pool before it takes over number 2.
  // Nothing is closed, and one connection is idle.
  a = std::move(b);
  EXPECT_EQ(a->id, 2);
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_EQ(server_.closed, 0);
}

TEST_F(ConnectionPoolTest, OpenFailureDuringAcquireGivesTheDriversTextAndFreesTheSlot) {
  auto pool = make({.max_connections = 2});
  // Takes the only idle connection, so the next acquire has to open one and meets the refusal.
  auto held = pool->acquire();
  server_.refuse = "Connection refused";
  auto failed = pool->acquire();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Connection refused");
  // The slot set aside for the failed open is free again; were it lost, a few refusals would use
  // up the pool.
  EXPECT_EQ(pool->size(), 1u);

  server_.refuse.reset();
  auto next = pool->acquire();
  ASSERT_TRUE(next.ok()) << next.error();
}

TEST_F(ConnectionPoolTest, CloseWaitsForLentConnectionsAndRefusesNewAcquires) {
  auto pool = make();
  Pool::Lease lent = std::move(pool->acquire().value());
  { auto spare = pool->acquire(); }  // leaves one idle connection
  ASSERT_EQ(pool->idle(), 1u);

  std::atomic<bool> returned{false};
  std::atomic<int> closed_while_lent{-1};
  // The lease moves into the thread, and the lambda is mutable so that it can be moved out again.
  // The flag is set before the lease goes back, so a close that truly waits must find it set.
  std::thread borrower([&, lease = std::move(lent)]() mutable {
    std::this_thread::sleep_for(50ms);
    // Read while the lease is still held, some 40 ms after close was called, so the only
    // connection it can count is the idle one.
    closed_while_lent = server_.closed.load();
    returned = true;
    Pool::Lease gone = std::move(lease);
  });
  std::this_thread::sleep_for(10ms);
  pool->close();
  EXPECT_TRUE(returned) << "close returned before the lent connection came back";
  borrower.join();

  EXPECT_EQ(closed_while_lent, 1) << "the idle connection is closed at once";
  EXPECT_EQ(server_.live, 0) << "the returned connection is closed, not kept";
  EXPECT_EQ(pool->size(), 0u);

  auto refused = pool->acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPoolClosed);
  pool->close();  // a second close is harmless
}

TEST_F(ConnectionPoolTest, StopRequestEndsAWaitingAcquire) {
  // The long timeout makes sure that an early end comes from the stop request.
  auto pool = make({.max_connections = 1, .acquire_timeout = 60s});
  auto held = pool->acquire();
  std::stop_source source;
  std::optional<Result<Pool::Lease>> waited;
  std::thread waiter([&] { waited.emplace(pool->acquire(source.get_token())); });
  // Gives the waiter time to block. If it has not got that far, the acquire still fails the same
  // way, as the next test shows.
  std::this_thread::sleep_for(20ms);
  source.request_stop();
  waiter.join();
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error(), kPoolAcquireCancelled);
}

TEST_F(ConnectionPoolTest, StopAlreadyRequestedRefusesEvenWithAnIdleConnection) {
  auto pool = make();
  std::stop_source source;
  source.request_stop();
  auto lease = pool->acquire(source.get_token());
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), kPoolAcquireCancelled);
  // The stop is noticed before anything is taken, so the idle connection stays in the pool.
  EXPECT_EQ(pool->idle(), 1u);
}

TEST_F(ConnectionPoolTest, LeaseKeepsItsPoolAlive) {
  auto pool = make();
  std::weak_ptr<Pool> watch = pool;
  Pool::Lease lease = std::move(pool->acquire().value());
  // Drops the test's own reference, so from here only the lease keeps the pool alive. When the
  // lease goes, the pool is destroyed and its connection with it.
  pool.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(lease->id, 1);
  { Pool::Lease gone = std::move(lease); }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(server_.live, 0);
}

TEST_F(ConnectionPoolTest, NeverExceedsMaxConnectionsUnderConcurrency) {
  server_.open_delay = 1ms;  // widens the window between reserving a slot and opening
  auto pool = make({.max_connections = 4, .acquire_timeout = 30s});
  constexpr int kThreads = 16;
  constexpr int kRounds = 100;
  std::atomic<int> acquired{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto lease = pool->acquire();
        if (!lease.ok()) {
          ++failures;
          continue;
        }
        ++acquired;
        // Numbers every round from 0 to 1599 once, so each pick comes up 80 times: 80 discards, 80
        // kills and 80 steps of one second. Those 80 s stay far below the idle and lifetime
        // limits, so no connection is retired for its age here.
        const int pick = (t * kRounds + round) % 20;
        if (pick == 0) {
          lease->discard();
        } else if (pick == 1) {
          kill(lease->get().id);  // found dead by the next test
        } else if (pick == 2) {
          advance(1s);
        }
        std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(acquired, kThreads * kRounds);
  // The peak over the whole run; size() below only tells how things stand at the end.
  EXPECT_LE(server_.max_live, 4);
  EXPECT_LE(pool->size(), 4u);
  // All leases are back once the threads are joined, so what the pool counts must equal what is
  // really open.
  EXPECT_EQ(static_cast<size_t>(server_.live.load()), pool->size());
  pool->close();
  EXPECT_EQ(server_.live, 0);
}

TEST_F(ConnectionPoolTest, CloseDuringConcurrentUseLeavesNothingOpen) {
  server_.open_delay = 1ms;
  auto pool = make({.max_connections = 3, .acquire_timeout = 30s});
  // The count must match the number of threads, or the wait below would return early or block for
  // good.
  std::latch started(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      started.count_down();
      // Ends only when an acquire fails, and the closed pool is the one reason accepted.
      for (;;) {
        auto lease = pool->acquire();
        if (!lease.ok()) {
          EXPECT_EQ(lease.error(), kPoolClosed);
          return;
        }
        std::this_thread::yield();
      }
    });
  }
  started.wait();
  std::this_thread::sleep_for(20ms);
  pool->close();
  // Checked while the threads may still be asking for connections: when close returns, an open
  // that was under way has been dealt with too. The second check, after the join, shows that none
  // was opened later.
  EXPECT_EQ(server_.live, 0);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(server_.live, 0);
  EXPECT_LE(server_.max_live, 3);
}

}  // namespace
}  // namespace kavrin::db
