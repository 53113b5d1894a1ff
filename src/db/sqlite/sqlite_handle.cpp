/*
 * Wraps SQLite connections and prepared statements in owning objects and turns SQLite's result
 * codes into Status and Result values. A Connection compiles text piece by piece into Statements,
 * which are bound, stepped and read column by column, and finalized when destroyed. Bound values
 * and column views are not copied, so their storage must last as long as they are used.
 * InterruptOnStop installs handlers on a connection for its own lifetime, so that a stop request
 * ends both running work and lock waits.
 */
#include "db/sqlite/sqlite_handle.hpp"

#include <chrono>
#include <thread>

#include <climits>

namespace kavrin::db::sqlite {

// The statement held so far is finalized before the new one is taken over. The self check keeps an
// object from finalizing the very statement it is to keep; clearing the source prevents a second
// finalize.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind_text(int index, const std::optional<std::string>& value) {
  int rc = value ? sqlite3_bind_text64(stmt_, index, value->data(), value->size(), SQLITE_STATIC, SQLITE_UTF8)
                 : sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return make_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  return {};
}

Status Statement::bind_text(int index, std::string_view text) {
  // A text without storage (an empty view) is still the empty text: SQLite takes a null pointer as NULL.
  const char* data = text.data() ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return make_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  return {};
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a blob, never as NULL.
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC) != SQLITE_OK) {
    return make_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  return {};
}

Status Statement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return make_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  return {};
}

Status Statement::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
    return make_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Every other code ends up here, including a lock wait that ran out and an interrupt.
  return make_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

std::string_view Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? std::string_view(name) : std::string_view();
}

std::string_view Statement::column_decltype(int i) const {
  const char* type = sqlite3_column_decltype(stmt_, i);
  return type ? std::string_view(type) : std::string_view();
}

std::string_view Statement::column_text(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!text) return {};
  // The length is asked for after the text, because fetching the text may convert the value: the
  // integer 120 becomes three bytes. The view lasts only until the next step, finalize or
  // conversion of this column.
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string_view Statement::column_blob(int i) const {
  const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  // SQLite also gives a null pointer for a zero-length blob, so only column_type tells it from
  // NULL.
  if (!blob) return {};
  return std::string_view(blob, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::optional<std::string> Statement::column_opt_text(int i) const {
  // The type is read before column_text, whose conversion could change it. NULL gives nullopt,
  // while an empty text gives an empty string.
  if (column_type(i) == SQLITE_NULL) return std::nullopt;
  return std::string(column_text(i));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which must be closed; the message is copied
    // first because it belongs to that handle.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return make_error(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<Connection>(db);
}

// With close_v2, a statement that outlives its connection can still be finalized: SQLite puts off
// the real close until then.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Statement> Connection::prepare_next(std::string_view& sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return make_error("statement text is too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return make_error(error_text());
  }
  // For "SELECT 1; SELECT 2" the tail lies 9 bytes in, leaving " SELECT 2". After an error the
  // text is not shortened.
  sql.remove_prefix(tail ? static_cast<size_t>(tail - sql.data()) : sql.size());
  return Statement(stmt);
}

Result<Statement> Connection::prepare(std::string_view sql) { return prepare_next(sql); }

Status Connection::exec(std::string_view sql) {
  // Statements run one by one with no transaction added, so those finished before a failure keep
  // their effect.
  while (!sql.empty()) {
    KAVRIN_TRY(stmt, prepare_next(sql));
    if (!stmt) continue;
    for (;;) {
      KAVRIN_TRY(has_row, stmt.step());
      if (!has_row) break;
    }
  }
  return {};
}

// Virtual-machine steps between two looks at the stop token.
constexpr int kStopCheckInterval = 4096;

// If the stop was requested earlier, the callback fires during construction, before the handlers
// are set; the progress handler then catches it in the next statement.
InterruptOnStop::InterruptOnStop(const std::stop_token& stop, const Connection& conn)
    : conn_(conn), stop_(stop), callback_(stop, Interrupter{&conn}) {
  sqlite3_progress_handler(conn_.get(), kStopCheckInterval, &InterruptOnStop::stop_requested, &stop_);
  // sqlite3_interrupt does not end the busy timeout's sleep: this wait looks at the token.
  sqlite3_busy_handler(conn_.get(), &InterruptOnStop::wait_unless_stopped, this);
}

// Both handlers point into this object and must go before it does. Setting the timeout replaces
// the busy handler, as a connection holds only one.
InterruptOnStop::~InterruptOnStop() {
  sqlite3_progress_handler(conn_.get(), 0, nullptr, nullptr);
  sqlite3_busy_timeout(conn_.get(), kBusyTimeoutMs);
}

int InterruptOnStop::wait_unless_stopped(void* self, int attempt) noexcept {
  constexpr auto kStep = std::chrono::milliseconds(10);
  auto* watch = static_cast<InterruptOnStop*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite counts attempts from 0 for each lock wait, so the clock restarts there. Returning 0
  // gives up and the statement fails as busy; 1 tries the lock again after 10 ms, until 5000 ms
  // have passed.
  if (attempt == 0) watch->busy_since_ = now;
  if (watch->stop_.stop_requested() || now - watch->busy_since_ >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(kStep);
  return 1;
}

int InterruptOnStop::stop_requested(void* token) noexcept {
  // A nonzero answer makes SQLite abort the running statement, which step reports as an error.
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

}  // namespace kavrin::db::sqlite
