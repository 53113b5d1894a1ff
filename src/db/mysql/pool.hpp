#pragma once
// The backend's pool of MariaDB connections and the session that holds one of
// them. Every statement a session runs can be cancelled through its stop
// token: the stop callback sends KILL QUERY for the connection's thread on a
// second, short-lived connection (again and again until the statement ends),
// and a connection whose statement was killed is closed instead of going back
// to the pool.

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/mysql/connection.hpp"

namespace kavrin::mysql {

using ConnectionPool = db::ConnectionPool<MySqlConnection>;

class KillSwitch;

class MySqlSession {
 public:
  MySqlSession(ConnectionPool::Lease lease, std::shared_ptr<const MySqlConnectSettings> settings);
  MySqlSession(MySqlSession&&) noexcept;
  MySqlSession& operator=(MySqlSession&&) = delete;
  ~MySqlSession();

  Result<uint64_t> run(std::string_view sql, std::stop_token stop);
  Status stream(std::string_view sql, RowSink& sink, std::stop_token stop);
  Result<TextResult> query(std::string_view sql, std::stop_token stop);
  Result<TextResult> query_bound(std::string_view sql, const std::vector<OptBytes>& params, std::stop_token stop);
  Result<uint64_t> execute_bound(std::string_view sql, const std::vector<OptBytes>& params, std::stop_token stop);
  Result<UpdateCount> execute_typed(std::string_view sql, const std::vector<BoundParam>& params,
                                    std::stop_token stop);

  // Makes `database` the connection's current one ("USE `db`;"); the error is the driver's text.
  // The connection goes back to the pool in the database it was opened in.
  Status use_database(std::string_view database, std::stop_token stop);

  // After a user's statement (`upper_query`): when it changed the session
  // (a SET or USE, or a change the server reports: time zone, character
  // set), the connection is closed when the session ends instead
  // of going back, so the next borrower gets one as it was opened (in UTC,
  // which TIMESTAMP cells are read in). True when the statement changed it.
  bool note_session_change(std::string_view upper_query);

  // From here to the session's end a stop kills whatever the connection runs,
  // the statements sent on connection() directly too, and the connection is
  // then closed instead of going back.
  void kill_on_stop(std::stop_token stop);
  bool killed() const;

  unsigned long thread_id() const { return lease_ ? lease_->thread_id() : 0; }
  // The held connection, for statements that outlive one call (an import's
  // prepared INSERT); null once the pool closed.
  MySqlConnection* connection() const { return lease_ ? &lease_.get() : nullptr; }

 private:
  template <class R, class F>
  R guarded(const std::stop_token& stop, std::string_view sql, F&& statement);
  // Puts the connection back as it was opened: a switched database is switched back (a
  // connection opened without one cannot be, and is closed), a changed session is closed.
  void give_back();

  ConnectionPool::Lease lease_;
  std::shared_ptr<const MySqlConnectSettings> settings_;
  bool changed_ = false;
  bool switched_ = false;  // our own USE left another database current
  std::unique_ptr<KillSwitch> watch_;  // armed by kill_on_stop
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

class MySqlPool {
 public:
  // Opens and tests the first connection; its failure is the driver's error text, unchanged.
  static Result<std::shared_ptr<MySqlPool>> open(MySqlConnectSettings settings, db::PoolOptions options = {});

  // Takes one connection and holds it for the session's life.
  Result<MySqlSession> session(std::stop_token stop);

  // One statement on any free connection.
  Result<TextResult> query(std::string_view sql, std::stop_token stop);
  Result<TextResult> query_bound(std::string_view sql, const std::vector<OptBytes>& params, std::stop_token stop);
  Result<uint64_t> run(std::string_view sql, std::stop_token stop);

  // Refuses new sessions and waits until every lent connection is back and closed.
  void close() { pool_->close(); }
  size_t open_connections() const { return pool_->size(); }
  size_t idle_connections() const { return pool_->idle(); }

 private:
  MySqlPool(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<const MySqlConnectSettings> settings)
      : pool_(std::move(pool)), settings_(std::move(settings)) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<const MySqlConnectSettings> settings_;
};

}  // namespace kavrin::mysql
