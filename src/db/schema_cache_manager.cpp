/*
 * Keeps one JSON text per connection id in a SQLite table, stamped with the second it was written,
 * and serves it back while it is young enough. init opens the file and sets the connection as its
 * last step. The cache operations first wait for a background init, then take the mutex, and
 * answer an error while no connection is set. Each prepares its own statement and runs it under
 * that lock, which has to serialize them because the connection is opened without SQLite's own
 * mutex.
 */
#include "db/schema_cache_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "db/sqlite/sqlite_handle.hpp"
#include "platform/fs/file_io.hpp"

namespace kavrin {

namespace stdfs = std::filesystem;
using db::sqlite::Connection;
using db::sqlite::Statement;

namespace {

// SQLite keeps this text as the table's definition, so it is written exactly so.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_cache (\n"
    "                connection_id TEXT PRIMARY KEY,\n"
    "                schema_json   TEXT NOT NULL,\n"
    "                fetched_at    INTEGER NOT NULL\n"
    "            )";
constexpr std::string_view kSelectRow = "SELECT schema_json, fetched_at FROM schema_cache WHERE connection_id = ?";
constexpr std::string_view kWriteRow =
    "INSERT OR REPLACE INTO schema_cache (connection_id, schema_json, fetched_at)\n"
    "             VALUES (?, ?, ?)";
constexpr std::string_view kDeleteRow = "DELETE FROM schema_cache WHERE connection_id = ?";
constexpr std::string_view kDeleteAll = "DELETE FROM schema_cache";

// Another process on the same file (a second window of the app) may hold the lock briefly.
constexpr int kBusyTimeoutMs = 5000;

Status bind_text(Statement& stmt, int index, std::string_view text) { return stmt.bind_text(index, text); }

// One step is enough to complete an INSERT or DELETE that returns no rows, so only a failed step
// matters here.
Status run_to_end(Statement& stmt) {
  KAVRIN_TRY(row, stmt.step());
  (void)row;
  return {};
}

}  // namespace

int64_t SchemaCacheManager::unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SchemaCacheManager::SchemaCacheManager(const stdfs::path& data_folder, Clock clock)
    : cache_folder_(data_folder.empty() ? stdfs::path() : data_folder / kFolderName), clock_(std::move(clock)) {
  // With an error code, exists returns false instead of throwing, so a folder that cannot be
  // examined also leads to an attempt to create it.
  std::error_code ec;
  if (!cache_folder_.empty() && !stdfs::exists(cache_folder_, ec)) (void)files::create_private_directories(cache_folder_);
}

// The background init works on this object's members, so it has to end before they are destroyed.
SchemaCacheManager::~SchemaCacheManager() { wait_for_opening(); }

// The status of init is dropped: a failure shows only as connection_ staying null. opening_ is
// written without the lock, so this call must come before other threads use the object.
void SchemaCacheManager::init_in_background() {
  opening_ = std::async(std::launch::async, [this] { (void)init(); }).share();
}

Status SchemaCacheManager::init() {
  // init takes the lock without calling wait_for_opening, since on the background thread it would
  // be waiting for itself.
  std::lock_guard lock(mutex_);
  if (cache_folder_.empty()) return make_error(std::string(kNotInitialized));
  // The owner's only, like every data file (SQLite would create it 0644 and
  // gives its journals the database's bits); never opened through a link.
  const stdfs::path file = cache_folder_ / kFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(fmt::format("Cannot open the schema cache {}: {}", file.string(), std::strerror(errno)));
  // The mode passed to open counts only for a file it creates; fchmod also narrows a file that
  // already existed with wider bits.
  const bool private_bits = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!private_bits) return make_error(fmt::format("Cannot make the schema cache {} private", file.string()));
  KAVRIN_TRY(conn, Connection::open(file.string(),
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  // Set before the first statement, because creating the table can itself meet another process's
  // lock.
  sqlite3_busy_timeout(conn->get(), kBusyTimeoutMs);
  KAVRIN_CHECK(conn->exec(kCreateTable));
  // Assigned last, so a failure in any step above never leaves a half-prepared connection for the
  // operations to use.
  connection_ = std::move(conn);
  return {};
}

Result<std::optional<std::string>> SchemaCacheManager::get_cache(std::string_view connection_id,
                                                                 std::optional<uint32_t> ttl_minutes) const {
  wait_for_opening();
  std::lock_guard lock(mutex_);
  if (!connection_) return make_error(std::string(kNotInitialized));
  KAVRIN_TRY(stmt, connection_->prepare(kSelectRow));
  KAVRIN_CHECK(bind_text(stmt, 1, connection_id));
  KAVRIN_TRY(has_row, stmt.step());
  if (!has_row) return std::optional<std::string>();
  // A declared column type in SQLite is only an affinity, so a BLOB can sit in a TEXT column; such
  // a row is reported as an error rather than read as a listing.
  if (stmt.column_type(0) != SQLITE_TEXT) return make_error("schema_json of the cached row is not a text");
  if (stmt.column_type(1) != SQLITE_INTEGER) return make_error("fetched_at of the cached row is not an integer");
  // Copied because the column's bytes belong to the statement, which is gone when this call
  // returns.
  std::string json(stmt.column_text(0));
  const int64_t fetched_at = stmt.column_int64(1);
  if (ttl_minutes) {
    // A row stamped in the future (the clock went back) has a negative age and counts as fresh.
    int64_t age = 0;
    const bool overflow = __builtin_sub_overflow(clock_(), fetched_at, &age);
    // With a lifetime of 5 minutes a row aged 300 seconds is still served and one aged 301 is not.
    // Widening to int64_t before multiplying keeps a large lifetime from wrapping, and an age that
    // overflows counts as stale.
    if (overflow || age > int64_t{*ttl_minutes} * 60) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(json));
}

Status SchemaCacheManager::set_cache(std::string_view connection_id, std::string_view schema_json) const {
  wait_for_opening();
  std::lock_guard lock(mutex_);
  if (!connection_) return make_error(std::string(kNotInitialized));
  KAVRIN_TRY(stmt, connection_->prepare(kWriteRow));
  KAVRIN_CHECK(bind_text(stmt, 1, connection_id));
  KAVRIN_CHECK(bind_text(stmt, 2, schema_json));
  // The clock runs while the mutex is held, so it must not call back into this cache.
  if (sqlite3_bind_int64(stmt.get(), 3, clock_()) != SQLITE_OK) return make_error(connection_->error_text());
  return run_to_end(stmt);
}

// Clearing an id that has no row succeeds as well, since the number of deleted rows is not looked
// at.
Status SchemaCacheManager::clear_cache(std::string_view connection_id) const {
  wait_for_opening();
  std::lock_guard lock(mutex_);
  if (!connection_) return make_error(std::string(kNotInitialized));
  KAVRIN_TRY(stmt, connection_->prepare(kDeleteRow));
  KAVRIN_CHECK(bind_text(stmt, 1, connection_id));
  return run_to_end(stmt);
}

Status SchemaCacheManager::clear_all_cache() const {
  wait_for_opening();
  std::lock_guard lock(mutex_);
  if (!connection_) return make_error(std::string(kNotInitialized));
  KAVRIN_TRY(stmt, connection_->prepare(kDeleteAll));
  return run_to_end(stmt);
}

}  // namespace kavrin
