#pragma once
// One libpq connection: opening from a URL or from explicit settings, the per-connection session
// settings the result conversion relies on, and statements with untyped text parameters that a stop
// token cancels on the server.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace kavrin::db::postgres {

// Connection settings given one by one instead of a URL.
struct PgSettings {
  std::string host;
  uint16_t port = 5432;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> database;  // absent: libpq's default (the user name)
  // Limits the whole connection set-up, login included.
  unsigned connect_timeout_seconds = 15;
};

using Params = std::vector<std::optional<std::string>>;  // absent binds SQL NULL

// PostgreSQL text cannot hold NUL, and libpq takes statements and values as C
// strings: a value or statement holding one is refused, never sent cut short.
inline constexpr std::string_view kNulInText = "PostgreSQL text cannot hold the NUL character";
inline constexpr std::string_view kNulInStatement = "A statement cannot hold the NUL character";

struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// What a streamed statement reports besides its rows.
struct StatementOutcome {
  uint64_t affected_rows = 0;
};

class PgConnection {
 public:
  static Result<std::unique_ptr<PgConnection>> open_url(const std::string& url);
  static Result<std::unique_ptr<PgConnection>> open(const PgSettings& settings);

  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // A cheap round trip; also puts back the session settings if a statement changed them.
  Status ping();

  // Runs one statement (the extended protocol: one statement per text) and gives every row to
  // `on_row` as it arrives, without holding the whole result. `on_header` sees the first result
  // (column names and types) before any row, also when there are none. Without a header callback
  // a statement's rows are read and dropped.
  Status stream(std::string_view sql, const Params& params, const std::stop_token& stop,
                const std::function<void(const PGresult&)>& on_header,
                const std::function<void(const PGresult&)>& on_row, StatementOutcome* outcome = nullptr);

  // Runs one statement and keeps its whole result; for small catalog reads.
  Result<PgResultPtr> query(std::string_view sql, const Params& params, const std::stop_token& stop);
  // Runs one statement for its affected-row count.
  Result<uint64_t> execute(std::string_view sql, const Params& params, const std::stop_token& stop);

  // Prepares `sql` as the statement `name` of this connection.
  Status prepare(const std::string& name, std::string_view sql);
  // Why a pipelined run did not commit: the server's text, and the position of
  // the row it refused (the rows before it were rolled back with it); no
  // position when the commit itself failed.
  struct PipelineFailure {
    std::optional<size_t> row;
    std::string error;
  };
  // Sends one run of the prepared statement `name`, once per row, without
  // awaiting any answer: one implicit transaction committed at its end.
  // Failures to send come back from the next read_run.
  void send_run(const std::string& name, std::span<const Params* const> rows);
  // Awaits the answers of the run sent last; nothing when it committed.
  std::optional<PipelineFailure> read_run(size_t rows);

  // Loads `data` (whole rows in COPY's text format) through `copy_sql`, a
  // COPY ... FROM STDIN, as one implicit transaction: nothing when it
  // committed. The data goes out in pieces: begin_copy, put_copy as often as
  // needed, end_copy. A failure names the line of the data the server
  // refused, when its context says.
  struct CopyFailure {
    std::optional<uint64_t> line;  // counted from 1
    std::string error;
  };
  std::optional<CopyFailure> begin_copy(const std::string& copy_sql);
  void put_copy(std::string_view data);
  // With `abandon`, the server drops what the COPY had loaded.
  std::optional<CopyFailure> end_copy(bool abandon = false);

  // For the statements of many calls on one connection (an import's, through
  // the pipeline and COPY calls above, which take no stop token): while it
  // lives, a stop cancels whatever the connection runs, again and again, and
  // cuts the link when the server answers none of them. The connection is then
  // poisoned. Ends before the connection goes back.
  class StopWatch {
   public:
    StopWatch(PgConnection& conn, std::stop_token stop);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

   private:
    void fire();
    void cancel_until_ended();

    PgConnection& conn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread canceller_;
    std::atomic<bool> requested_{false};
    bool ended_ = false;
    std::stop_callback<std::function<void()>> on_stop_;
  };

  // After a cancel request or a lost connection the server state is unknown (a late cancel would hit
  // the next statement): such a connection must be closed, never lent again.
  bool poisoned() const;
  // Ends a transaction that a statement left open, so the next borrower starts clean.
  void end_open_transaction();

  // After a user's statement: notes whether it changed the session (a SET or
  // RESET, set_config(), or a setting the server reports, such as the time
  // zone, that differs from the one the connection was opened with).
  void note_session_change(std::string_view upper_query);
  // Puts a changed session back as it was opened (settings, role, session
  // user); false when that failed and the connection must be closed.
  bool restore_session();

 private:
  explicit PgConnection(PGconn* conn);
  static Result<std::unique_ptr<PgConnection>> finish_open(PGconn* conn);
  Status apply_session_settings();
  Status send(std::string_view sql, const Params& params);
  // The last stop check, then the send; the statement's stop callback is in place by then.
  Status send_unless_stopped(std::string_view sql, const Params& params, const std::stop_token& stop);
  // PQgetResult without blocking inside libpq, so the worker sees a stop request while it waits.
  // A cancel that reaches the server before the statement has started is dropped there, so while
  // stopped and still waiting the cancel is sent again every `kCancelRepeat`.
  // After a stop, a server that answers neither the statement nor the cancel
  // (a frozen one) has its link cut, so the worker always comes back.
  PGresult* next_result(const std::stop_token& stop, std::atomic<bool>& cancel_requested,
                        std::optional<std::chrono::steady_clock::time_point>& next_cancel,
                        std::optional<std::chrono::steady_clock::time_point> give_up = std::nullopt);
  void cut_link() noexcept;
  void drain() noexcept;
  static bool is_copy(ExecStatusType status);

  // libpq's cancel handle, shared with the thread that sends a cancel, which
  // may outlive the connection when the server does not answer it.
  struct CancelLine {
    explicit CancelLine(PGcancel* c) : cancel(c) {}
    ~CancelLine() { PQfreeCancel(cancel); }
    PGcancel* cancel;
    std::atomic<bool> in_flight{false};
  };

  // Asks the server to cancel the running statement, on a thread of its own:
  // PQcancel waits for the server, and neither the thread that requests the
  // stop nor the worker may wait for a server that does not answer.
  struct ServerCancel {
    PgConnection* self;
    std::atomic<bool>* requested;
    void operator()() const noexcept;
  };

  PGconn* conn_;
  std::shared_ptr<CancelLine> cancel_;
  std::atomic<bool> cancel_sent_{false};
  bool send_failed_ = false;  // the run sent last did not get out whole
  bool copy_failed_ = false;  // the data of the open COPY did not get out whole
  bool session_changed_ = false;
  std::vector<std::optional<std::string>> opened_settings_;  // the reported settings when opened
};

// libpq's last error text without its final line break.
std::string connection_error(PGconn* conn);
std::string result_error(const PGresult* result);

}  // namespace kavrin::db::postgres
