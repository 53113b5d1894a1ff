#include "db/postgres/connection.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string>

#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "db/database.hpp"
#include "db/send_window_hook.hpp"
#include "db/session_state.hpp"

namespace kavrin::db::postgres {

namespace {

std::string trim_final_newlines(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Without a limit of its own libpq waits for the system's TCP time-out on an unreachable host.
constexpr const char* kConnectTimeoutSeconds = "15";
// How long the pool's test before hand-out waits for the server.
constexpr auto kPingLimit = std::chrono::seconds(10);
// How long a stopped statement waits for the server before its link is cut.
constexpr auto kCutAfterStop = std::chrono::seconds(3);

constexpr const char* kCopyRefused = "COPY from or to the client is not supported here";

constexpr auto kCancelRepeat = std::chrono::milliseconds(200);
constexpr int kPollMs = 50;

bool session_settings_hold(PGconn* conn) {
  const char* date_style = PQparameterStatus(conn, "DateStyle");
  const char* encoding = PQparameterStatus(conn, "client_encoding");
  return date_style && std::strncmp(date_style, "ISO", 3) == 0 && encoding && std::strcmp(encoding, "UTF8") == 0;
}

// The settings the server reports on every change that a user's statement
// may move (the search path is set before every statement anyway).
constexpr std::array<const char*, 6> kReportedSettings = {"TimeZone",          "IntervalStyle",
                                                          "application_name",  "session_authorization",
                                                          "is_superuser",      "standard_conforming_strings"};

std::vector<std::optional<std::string>> reported_settings(PGconn* conn) {
  std::vector<std::optional<std::string>> out;
  for (const char* name : kReportedSettings) {
    const char* value = PQparameterStatus(conn, name);
    out.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  return out;
}

uint64_t affected_of(const PGresult* result) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(result));
  uint64_t n = 0;
  if (text && *text) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

}  // namespace

std::string connection_error(PGconn* conn) { return trim_final_newlines(PQerrorMessage(conn)); }

std::string result_error(const PGresult* result) { return trim_final_newlines(PQresultErrorMessage(result)); }

PgConnection::PgConnection(PGconn* conn) : conn_(conn) {}

PgConnection::~PgConnection() { PQfinish(conn_); }

Result<std::unique_ptr<PgConnection>> PgConnection::open_url(const std::string& url) {
  // The URL comes after the defaults, so what it names wins.
  const char* keys[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, "UTF8", url.c_str(), nullptr};
  return finish_open(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
}

Result<std::unique_ptr<PgConnection>> PgConnection::open(const PgSettings& settings) {
  // libpq reads each setting as a C string: cut at a NUL, it could name another database or user.
  const auto holds_nul = [](const std::optional<std::string>& s) { return s && s->find('\0') != std::string::npos; };
  if (holds_nul(settings.host) || holds_nul(settings.user) || holds_nul(settings.password) ||
      holds_nul(settings.database)) {
    return make_error("A connection setting cannot hold the NUL character");
  }
  const std::string port = std::to_string(settings.port);
  const std::string timeout = std::to_string(settings.connect_timeout_seconds);
  std::vector<const char*> keys = {"connect_timeout", "client_encoding", "host", "port", "user"};
  std::vector<const char*> values = {timeout.c_str(), "UTF8", settings.host.c_str(), port.c_str(),
                                     settings.user.c_str()};
  if (settings.password) {
    keys.push_back("password");
    values.push_back(settings.password->c_str());
  }
  if (settings.database && !settings.database->empty()) {
    keys.push_back("dbname");
    values.push_back(settings.database->c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname off: a database name that looks like a URL stays a name.
  return finish_open(PQconnectdbParams(keys.data(), values.data(), 0));
}

Result<std::unique_ptr<PgConnection>> PgConnection::finish_open(PGconn* raw) {
  if (!raw) return make_error("out of memory while opening a PostgreSQL connection");
  std::unique_ptr<PgConnection> conn(new PgConnection(raw));
  if (PQstatus(raw) != CONNECTION_OK) return make_error(connection_error(raw));
  // Server notices ("... does not exist, skipping") are no errors; libpq would print them to stderr.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  if (PGcancel* cancel = PQgetCancel(raw)) conn->cancel_ = std::make_shared<CancelLine>(cancel);
  KAVRIN_CHECK(conn->apply_session_settings());
  conn->opened_settings_ = reported_settings(raw);
  return conn;
}

// Dates and times are read in ISO form, and floats with every digit needed to read them back
// (3 gives the shortest exact text from PostgreSQL 12 on, and the most digits before it).
Status PgConnection::apply_session_settings() {
  PgResultPtr r(PQexec(conn_, "SET DateStyle TO ISO; SET extra_float_digits TO 3; SET client_encoding TO 'UTF8'"));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    return make_error(r ? result_error(r.get()) : connection_error(conn_));
  }
  return {};
}

Status PgConnection::ping() {
  if (PQstatus(conn_) != CONNECTION_OK) return make_error(connection_error(conn_));
  if (!session_settings_hold(conn_)) return apply_session_settings();
  // Not PQexec: a frozen server would hold the pool's test before hand-out for ever.
  if (!PQsendQuery(conn_, "")) return make_error(connection_error(conn_));
  const std::stop_token never;
  std::atomic<bool> cancel_requested{false};
  std::optional<std::chrono::steady_clock::time_point> next_cancel;
  const auto give_up = std::chrono::steady_clock::now() + kPingLimit;
  bool empty_query = false;
  std::string failure;
  while (PGresult* raw = next_result(never, cancel_requested, next_cancel, give_up)) {
    PgResultPtr r(raw);
    if (PQresultStatus(raw) == PGRES_EMPTY_QUERY) {
      empty_query = true;
    } else if (failure.empty()) {
      failure = result_error(raw);
    }
  }
  if (empty_query && failure.empty()) return {};
  if (failure.empty()) failure = connection_error(conn_);
  if (failure.empty()) failure = "the server did not answer";
  return make_error(std::move(failure));
}

void PgConnection::ServerCancel::operator()() const noexcept {
  *requested = true;
  self->cancel_sent_ = true;
  std::shared_ptr<CancelLine> line = self->cancel_;
  if (!line || line->in_flight.exchange(true)) return;  // one request at a time reaches the server
  try {
    std::thread([line] {
      char error[256];
      PQcancel(line->cancel, error, sizeof error);
      line->in_flight = false;
    }).detach();
  } catch (...) {
    line->in_flight = false;
  }
}

PgConnection::StopWatch::StopWatch(PgConnection& conn, std::stop_token stop)
    : conn_(conn), on_stop_(std::move(stop), std::function<void()>([this] { fire(); })) {}

PgConnection::StopWatch::~StopWatch() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
  // Joined before the connection can be closed or lent again.
  if (canceller_.joinable()) canceller_.join();
}

// Called by the thread that requests the stop: the cancels go from a thread of their own.
void PgConnection::StopWatch::fire() {
  std::lock_guard lock(mutex_);
  if (ended_ || canceller_.joinable()) return;
  conn_.cancel_sent_ = true;
  try {
    canceller_ = std::thread([this] { cancel_until_ended(); });
  } catch (...) {
    conn_.cut_link();
  }
}

void PgConnection::StopWatch::cancel_until_ended() {
  const auto give_up = std::chrono::steady_clock::now() + kCutAfterStop;
  std::unique_lock lock(mutex_);
  while (!ended_) {
    if (std::chrono::steady_clock::now() >= give_up) {
      conn_.cut_link();
      return;
    }
    ServerCancel{&conn_, &requested_}();
    wake_.wait_for(lock, kCancelRepeat, [this] { return ended_; });
  }
}

void PgConnection::cut_link() noexcept {
  const int fd = PQsocket(conn_);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool PgConnection::is_copy(ExecStatusType status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

bool PgConnection::poisoned() const { return cancel_sent_ || PQstatus(conn_) != CONNECTION_OK; }

void PgConnection::end_open_transaction() {
  if (poisoned()) return;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) return;
  PgResultPtr r(PQexec(conn_, "ROLLBACK"));
  (void)r;
}

void PgConnection::note_session_change(std::string_view upper_query) {
  if (sets_session_state(upper_query) || upper_query.starts_with("RESET") || upper_query.starts_with("DISCARD") ||
      reported_settings(conn_) != opened_settings_) {
    session_changed_ = true;
  }
}

bool PgConnection::restore_session() {
  if (!session_changed_) return true;
  if (poisoned() || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  PgResultPtr r(PQexec(conn_, "SET SESSION AUTHORIZATION DEFAULT; RESET ALL"));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return false;
  if (!apply_session_settings().ok()) return false;
  session_changed_ = false;
  return reported_settings(conn_) == opened_settings_;
}

Status PgConnection::send(std::string_view sql, const Params& params) {
  // libpq reads both as C strings: a NUL would cut them short without a word.
  if (sql.find('\0') != std::string_view::npos) return make_error(std::string(kNulInStatement));
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (p && p->find('\0') != std::string::npos) return make_error(std::string(kNulInText));
    values.push_back(p ? p->c_str() : nullptr);
  }
  const std::string text(sql);
  // No parameter types: the server infers each from where it is used, so a text '7' binds to an
  // integer column as 7.
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0)) {
    return make_error(connection_error(conn_));
  }
  return {};
}

Status PgConnection::send_unless_stopped(std::string_view sql, const Params& params, const std::stop_token& stop) {
  if (stop.stop_requested()) return query_cancelled();
  enter_send_window(sql);
  return send(sql, params);
}

PGresult* PgConnection::next_result(const std::stop_token& stop, std::atomic<bool>& cancel_requested,
                                    std::optional<std::chrono::steady_clock::time_point>& next_cancel,
                                    std::optional<std::chrono::steady_clock::time_point> give_up) {
  while (PQisBusy(conn_) && PQsocket(conn_) >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested()) {
      if (next_cancel && now >= *next_cancel) ServerCancel{this, &cancel_requested}();
      if (!next_cancel || now >= *next_cancel) next_cancel = now + kCancelRepeat;
      if (!give_up) give_up = now + kCutAfterStop;
    }
    if (give_up && now >= *give_up) {
      // The state of the server is unknown from here on: the connection is never lent again.
      cancel_sent_ = true;
      cut_link();
      break;
    }
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    const int ready = ::poll(&socket, 1, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    // A failed read leaves the error for PQgetResult to report.
    if (ready > 0 && !PQconsumeInput(conn_)) break;
  }
  return PQgetResult(conn_);
}

void PgConnection::drain() noexcept {
  while (PGresult* r = PQgetResult(conn_)) PQclear(r);
}

Status PgConnection::stream(std::string_view sql, const Params& params, const std::stop_token& stop,
                            const std::function<void(const PGresult&)>& on_header,
                            const std::function<void(const PGresult&)>& on_row, StatementOutcome* outcome) {
  if (stop.stop_requested()) return query_cancelled();
  std::atomic<bool> cancel_requested{false};
  std::stop_callback<ServerCancel> on_stop(stop, ServerCancel{this, &cancel_requested});
  KAVRIN_CHECK(send_unless_stopped(sql, params, stop));
  PQsetSingleRowMode(conn_);
  std::optional<std::chrono::steady_clock::time_point> next_cancel;

  std::optional<std::string> failure;
  bool header_seen = false;
  try {
    while (PGresult* raw = next_result(stop, cancel_requested, next_cancel)) {
      PgResultPtr r(raw);
      const ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        if (!header_seen && !failure) {
          header_seen = true;
          if (on_header) on_header(*raw);
        }
        if (status == PGRES_SINGLE_TUPLE) {
          if (!failure && on_row) on_row(*raw);
        } else if (outcome) {
          outcome->affected_rows = affected_of(raw);
        }
      } else if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
        if (outcome) outcome->affected_rows = affected_of(raw);
      } else if (!failure) {
        failure = is_copy(status) ? std::string(kCopyRefused) : result_error(raw);
        if (is_copy(status)) {
          // A COPY cannot be drained by reading results; the connection is given up.
          cancel_sent_ = true;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    drain();
    failure = e.what();
  }
  if (failure) {
    if (cancel_requested) return query_cancelled();
    if (failure->empty()) failure = connection_error(conn_);
    return make_error(std::move(*failure));
  }
  return {};
}

Result<PgResultPtr> PgConnection::query(std::string_view sql, const Params& params, const std::stop_token& stop) {
  if (stop.stop_requested()) return query_cancelled();
  std::atomic<bool> cancel_requested{false};
  std::stop_callback<ServerCancel> on_stop(stop, ServerCancel{this, &cancel_requested});
  KAVRIN_CHECK(send_unless_stopped(sql, params, stop));
  std::optional<std::chrono::steady_clock::time_point> next_cancel;
  PgResultPtr last;
  std::optional<std::string> failure;
  while (PGresult* raw = next_result(stop, cancel_requested, next_cancel)) {
    PgResultPtr r(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      last = std::move(r);
    } else if (!failure) {
      failure = is_copy(status) ? std::string(kCopyRefused) : result_error(raw);
      if (is_copy(status)) {
        cancel_sent_ = true;
        break;
      }
    }
  }
  if (failure) {
    if (cancel_requested) return query_cancelled();
    if (failure->empty()) failure = connection_error(conn_);
    return make_error(std::move(*failure));
  }
  if (!last) return make_error(connection_error(conn_));
  return last;
}

Result<uint64_t> PgConnection::execute(std::string_view sql, const Params& params, const std::stop_token& stop) {
  KAVRIN_TRY(r, query(sql, params, stop));
  return affected_of(r.get());
}

}  // namespace kavrin::db::postgres
