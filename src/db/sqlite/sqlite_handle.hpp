#pragma once
// Thin RAII layer over the SQLite C API: one owned connection, one owned
// prepared statement, and the stop-token hook that interrupts a running
// statement. Shared by the SQLite backend and anything else that keeps its
// own SQLite file (the schema cache).

#include <sqlite3.h>

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kavrin::db::sqlite {

// A statement compiled from the front of a SQL text. Empty when that text held
// only white space or comments.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  explicit operator bool() const noexcept { return stmt_ != nullptr; }
  sqlite3_stmt* get() const noexcept { return stmt_; }

  // Parameters are 1-based, as in SQLite. The text must outlive the statement's execution.
  Status bind_text(int index, const std::optional<std::string>& value);
  Status bind_text(int index, std::string_view text);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_int64(int index, int64_t value);
  Status bind_double(int index, double value);

  // One step: true when a row is ready, false when the statement is done. The
  // error is the connection's message.
  Result<bool> step();

  int column_count() const { return sqlite3_column_count(stmt_); }
  std::string_view column_name(int i) const;
  // The declared type of a column that reads a table column, else empty.
  std::string_view column_decltype(int i) const;
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string_view column_text(int i) const;
  std::string_view column_blob(int i) const;
  std::optional<std::string> column_opt_text(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// An open connection, used by one thread at a time (the backend opens it
// without SQLite's own mutex); `interrupt` is the one call that may come from
// another thread.
class Connection {
 public:
  // `flags` as for sqlite3_open_v2; the error is SQLite's text for the failure.
  static Result<std::unique_ptr<Connection>> open(const std::string& filename, int flags);

  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const noexcept { return db_; }
  std::string error_text() const { return sqlite3_errmsg(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  void interrupt() const noexcept { sqlite3_interrupt(db_); }

  // Compiles the first statement of `sql` and removes it from the front of `sql`.
  Result<Statement> prepare_next(std::string_view& sql);
  // Compiles exactly one statement; text after it is ignored.
  Result<Statement> prepare(std::string_view sql);

  // Runs every statement of `sql` to completion, discarding rows.
  Status exec(std::string_view sql);

  // Runs one statement with its parameters bound as text (or NULL) and calls
  // `on_row` for each row.
  template <class OnRow>
  Status for_each_row(std::string_view sql, const std::vector<std::optional<std::string>>& params, OnRow&& on_row) {
    KAVRIN_TRY(stmt, prepare(sql));
    if (!stmt) return {};
    for (size_t i = 0; i < params.size(); ++i) KAVRIN_CHECK(stmt.bind_text(static_cast<int>(i + 1), params[i]));
    for (;;) {
      KAVRIN_TRY(has_row, stmt.step());
      if (!has_row) return {};
      on_row(stmt);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// How long a statement waits for another connection's lock before "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// While alive, a stop request on the token interrupts whatever the connection
// runs, a wait for another connection's lock too. sqlite3_interrupt does nothing while no statement runs, so a request
// that falls between two statements (or before the first) is caught by a
// progress check inside the next one instead of being lost.
class InterruptOnStop {
 public:
  InterruptOnStop(const std::stop_token& stop, const Connection& conn);
  ~InterruptOnStop();
  InterruptOnStop(const InterruptOnStop&) = delete;
  InterruptOnStop& operator=(const InterruptOnStop&) = delete;

 private:
  struct Interrupter {
    const Connection* conn;
    void operator()() const noexcept { conn->interrupt(); }
  };
  static int stop_requested(void* token) noexcept;
  // The busy timeout's wait, given up at a stop.
  static int wait_unless_stopped(void* self, int attempt) noexcept;

  const Connection& conn_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point busy_since_;
  std::stop_callback<Interrupter> callback_;
};

}  // namespace kavrin::db::sqlite
