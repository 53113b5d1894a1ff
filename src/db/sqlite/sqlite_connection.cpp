// Opening a SQLite database: the pool's connections and the shared backend object.

#include <atomic>

#include <fmt/format.h>
#include <unistd.h>

#include "db/sqlite/sqlite_database.hpp"

namespace kavrin::db::sqlite {

namespace {

constexpr std::string_view kMemoryPath = ":memory:";

// Opens one connection and makes it ready: waits for locks instead of failing
// at once, enforces foreign keys, and reads the schema so that a file that is
// not a database (or a folder) is refused when it is opened, not later.
Result<std::unique_ptr<Connection>> open_connection(const std::string& filename, int flags) {
  KAVRIN_TRY(conn, Connection::open(filename, flags));
  sqlite3_busy_timeout(conn->get(), kBusyTimeoutMs);
  KAVRIN_CHECK(conn->exec("PRAGMA foreign_keys = ON"));
  KAVRIN_CHECK(conn->exec("SELECT count(*) FROM sqlite_master"));
  return conn;
}

// A connection must come back outside any transaction before it is lent
// again, and a statement of the user's ("PRAGMA foreign_keys = OFF") must not
// change what the next borrower of the connection gets.
Status test_connection(Connection& conn) {
  if (conn.in_transaction()) return make_error("the connection was left inside a transaction");
  int enabled = 0;
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
  if (enabled != 1) return make_error("foreign keys could not be turned on");
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, 0, &enabled);
  return {};
}

std::string memory_database_name() {
  static std::atomic<uint64_t> counter{0};
  // memdb names starting with "/" are shared by every connection of the process
  // that opens them, with ordinary file locking between them.
  return fmt::format("file:/kavrin-memory-{}-{}?vfs=memdb", ::getpid(), counter.fetch_add(1) + 1);
}

}  // namespace

SqliteDatabase::SqliteDatabase(std::shared_ptr<SqlitePool> pool, std::unique_ptr<Connection> anchor)
    : pool_(std::move(pool)), anchor_(std::move(anchor)) {}

void SqliteDatabase::close() {
  pool_->close();
  std::lock_guard lock(anchor_mutex_);
  anchor_.reset();
}

Result<std::shared_ptr<SqliteDatabase>> open_sqlite_database(std::string_view path, PoolOptions options) {
  // The path is taken literally: no URI parameters, and a missing file is not created.
  std::string filename(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  std::unique_ptr<Connection> anchor;
  if (path == kMemoryPath) {
    filename = memory_database_name();
    flags |= SQLITE_OPEN_URI;
    KAVRIN_TRY(first, open_connection(filename, flags | SQLITE_OPEN_CREATE));
    anchor = std::move(first);
  }
  auto opener = [filename, flags]() { return open_connection(filename, flags); };
  KAVRIN_TRY(pool, SqlitePool::create(options, opener, &test_connection));
  return std::make_shared<SqliteDatabase>(std::move(pool), std::move(anchor));
}

}  // namespace kavrin::db::sqlite
