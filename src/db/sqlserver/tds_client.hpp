#pragma once
// One logged-in FreeTDS db-lib connection (TDS 7.4, UTF-8, TLS required) and
// the routing of db-lib's process-wide error and message handlers to it.
// Not thread-safe: the backend serialises every use behind its lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/sqlserver/tls_options.hpp"
#include "models/records.hpp"

struct tds_dblib_dbprocess;

namespace kavrin::sqlserver {

struct TdsColumn {
  std::string name;
  int type = 0;           // db-lib's conversion type (dbcoltype)
  int server_type = 0;    // the TDS type token of the result metadata
  int server_length = 0;  // its length as the metadata gives it
};

// One row of the current result, valid during TdsResultSink::on_row.
class TdsRow {
 public:
  explicit TdsRow(tds_dblib_dbprocess* dbproc) : dbproc_(dbproc) {}
  // Converts the cell of 0-based `column` of the current result set.
  Result<Cell> cell(int column) const;
  // The same cell appended to `out`; on a failure nothing is appended.
  Status append_cell(int column, Rows& out) const;

 private:
  tds_dblib_dbprocess* dbproc_;
};

class TdsResultSink {
 public:
  virtual ~TdsResultSink() = default;
  // The metadata of each result set that has columns.
  virtual void on_columns(const std::vector<TdsColumn>& columns) = 0;
  virtual void on_row(const std::vector<TdsColumn>& columns, const TdsRow& row) = 0;
  // The row count of a statement without a result set, when the server gave one.
  virtual void on_count(int64_t) {}
};

// Drops what a statement returns.
class NoResults final : public TdsResultSink {
 public:
  void on_columns(const std::vector<TdsColumn>&) override {}
  void on_row(const std::vector<TdsColumn>&, const TdsRow&) override {}
};

// Adds up the row counts of the statements.
class CountSink final : public TdsResultSink {
 public:
  void on_columns(const std::vector<TdsColumn>&) override {}
  void on_row(const std::vector<TdsColumn>&, const TdsRow&) override {}
  void on_count(int64_t n) override { total += static_cast<uint64_t>(n); }
  uint64_t total = 0;
};

// What the handlers collected during the current call.
struct TdsMessages {
  std::string server_error;  // first server message of severity above 10
  std::string client_error;  // first db-lib error
  std::atomic<bool> cancel_requested{false};
  int login_timeout_seconds = 0;  // set while logging in: a time-out then ends the attempt

  void reset() {
    server_error.clear();
    client_error.clear();
    cancel_requested = false;
  }
  std::string text() const;
};

class TdsClient {
 public:
  // Resolves, connects, runs pre-login, TLS and the login. Error texts: the
  // resolver's or the system's for the address and socket, else the driver's.
  // The TCP connect and the login together give up after `login_timeout_seconds`.
  static Result<std::unique_ptr<TdsClient>> connect(const ConnectionConfig& config, const TlsOptions& tls,
                                                    int login_timeout_seconds = 15);

  ~TdsClient();
  TdsClient(const TdsClient&) = delete;
  TdsClient& operator=(const TdsClient&) = delete;

  // Sends a batch without parameters and reads every result into `sink`.
  Status execute(std::string_view sql, TdsResultSink& sink, std::stop_token stop);
  // Runs `sql` through sp_executesql with nvarchar parameters @p1, @p2, ...
  Status execute_with_params(std::string_view sql, const std::vector<std::string>& params, TdsResultSink& sink,
                             std::stop_token stop);
  // The connection's current database, as the server last reported it.
  std::string current_database() const;

 private:
  explicit TdsClient(tds_dblib_dbprocess* dbproc);
  Status read_results(TdsResultSink& sink, bool sent);

  tds_dblib_dbprocess* dbproc_;
  std::unique_ptr<TdsMessages> messages_;
};

}  // namespace kavrin::sqlserver
