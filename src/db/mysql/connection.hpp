#pragma once
// One MariaDB Connector/C connection and the statement forms the backend uses:
// plain text statements (user statements, DDL, context switches) and prepared
// statements with text parameters (every value that comes from outside).
// Results arrive as text cells with the protocol's column metadata.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <mysql.h>

#include "common/result.hpp"

namespace kavrin::mysql {

struct MySqlConnectSettings {
  std::string host;
  uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password;  // a secret: never logged or put in an error text
  std::optional<std::string> database;  // the database to log in to, when present and not empty
  // Limits the TCP connect and the login exchange; later statements may wait as long as they take.
  unsigned connect_timeout_seconds = 15;
};

// What the protocol says about one result column.
struct FieldMeta {
  std::string name;
  enum_field_types type = MYSQL_TYPE_NULL;
  unsigned flags = 0;
  unsigned long length = 0;  // display length
  unsigned charset = 0;      // 63 is binary: bytes, whatever the flags say
  // MariaDB's own name for a type the protocol codes as another ("uuid",
  // "inet6"), else its format ("json"); empty from other servers.
  std::string extended;
};

FieldMeta field_meta(const MYSQL_FIELD& field);

std::vector<FieldMeta> field_metas(const MYSQL_FIELD* fields, unsigned count);

using OptBytes = std::optional<std::string>;

// A bound value with the wire type it is sent as. Text goes in the
// connection's character set; bytes as binary, so a BLOB gets them unchanged;
// a float as the 32-bit value, so it compares equal to a FLOAT column.
struct BoundParam {
  enum class Type { Text, Bytes, Float, UInt } type = Type::Text;
  OptBytes value;  // Text, Bytes; absent: NULL
  float real = 0;
  uint64_t integer = 0;

  static BoundParam text(OptBytes v) { return BoundParam{Type::Text, std::move(v)}; }
  // SQL NULL: a text or bytes value that is absent.
  bool is_null() const { return (type == Type::Text || type == Type::Bytes) && !value; }
};

// What an UPDATE reports: the rows its WHERE matched and those it changed.
struct UpdateCount {
  uint64_t matched = 0;
  uint64_t changed = 0;
};

// What a LOAD DATA reports: the rows it wrote, and its note's counts of the
// rows it read and of those it skipped (a duplicate key, under LOCAL).
struct LoadCount {
  uint64_t affected = 0;
  std::optional<uint64_t> records;
  std::optional<uint64_t> skipped;
  unsigned warnings = 0;
};

// Fills up to `size` bytes of a LOAD DATA LOCAL's file and answers how many; 0 ends it.
using LoadReadFn = std::function<size_t(char* buffer, size_t size)>;

// A small fully fetched result (catalog reads, lookups).
struct TextResult {
  std::vector<FieldMeta> fields;
  std::vector<std::vector<OptBytes>> rows;

  std::optional<size_t> column(std::string_view name) const;
};

// Receives the rows of a streamed result as they come off the wire.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void begin(const MYSQL_FIELD* fields, unsigned count) = 0;
  // `values[i]` is null for SQL NULL; `lengths[i]` is its byte length.
  virtual void row(const MYSQL_ROW values, const unsigned long* lengths) = 0;
};

class MySqlConnection;
struct LocalFile;

// A statement prepared once and run many times (an import's INSERT). Lives no
// longer than its connection.
class MySqlPrepared {
 public:
  ~MySqlPrepared();
  MySqlPrepared(const MySqlPrepared&) = delete;
  MySqlPrepared& operator=(const MySqlPrepared&) = delete;

  // The rows it changed.
  Result<uint64_t> execute(const std::vector<BoundParam>& params);
  // Whether the server runs many rows of parameters in one request (MariaDB's bulk execution).
  bool bulk_supported() const;
  // Runs the statement once per row in one request; the rows must agree, per
  // column, on the type of their values that are not NULL. The server stops at
  // the first row it refuses, which fails the whole call.
  Status execute_bulk(std::span<const std::vector<BoundParam>> rows);
  // The server's error number of the last failure; 0 after a success.
  unsigned last_errno() const { return errno_; }

 private:
  friend class MySqlConnection;
  MySqlPrepared(MySqlConnection& conn, MYSQL_STMT* stmt) : conn_(conn), stmt_(stmt) {}
  Error failure();

  MySqlConnection& conn_;
  MYSQL_STMT* stmt_;
  unsigned errno_ = 0;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
};

class MySqlConnection {
 public:
  // Connects over TCP with utf8mb4 and the session time zone set to UTC.
  static Result<std::unique_ptr<MySqlConnection>> open(const MySqlConnectSettings& settings);

  ~MySqlConnection();
  MySqlConnection(const MySqlConnection&) = delete;
  MySqlConnection& operator=(const MySqlConnection&) = delete;

  // A round trip that gives up after `limit_seconds` (the connection is then broken).
  Status ping(unsigned limit_seconds = 10);
  // How long one read or write on the link may wait; 0: as long as it takes.
  void set_io_timeout(unsigned seconds);
  unsigned long thread_id() const;

  // Text protocol. Every result set is read and dropped; the answer is the
  // sum of the affected-row counts the server reports.
  Result<uint64_t> run(std::string_view sql);
  // Text protocol. The first result set streams to `sink` (nothing reaches
  // it for a statement without one); later result sets are drained.
  Status stream(std::string_view sql, RowSink& sink);
  // Text protocol, all rows of the first result set kept.
  Result<TextResult> query(std::string_view sql);

  // Prepared statement, every parameter bound as text (absent: NULL).
  Result<TextResult> query_bound(std::string_view sql, const std::vector<OptBytes>& params);
  Result<uint64_t> execute_bound(std::string_view sql, const std::vector<OptBytes>& params);
  Result<UpdateCount> execute_typed(std::string_view sql, const std::vector<BoundParam>& params);
  Result<std::unique_ptr<MySqlPrepared>> prepare(std::string_view sql);

  // Runs a LOAD DATA LOCAL INFILE statement whose file is `data`, served from
  // memory when the server asks for `file_name`; a request for any other file
  // is refused. Local files can be read only for the length of this call.
  Result<LoadCount> load_local(std::string_view sql, std::string_view file_name, std::string_view data);
  // The same with the file's bytes as `read` gives them, while the statement runs.
  Result<LoadCount> load_local(std::string_view sql, std::string_view file_name, const LoadReadFn& read);

  // True inside a transaction the server still holds open.
  bool in_transaction() const;
  // The warnings and notes the last statement left.
  unsigned warning_count() const;
  // The error number of the last statement; 0 after a success.
  unsigned last_errno() const;

  // True when the server's session-state report of the last statement names
  // a changed system variable (time zone, character set, ...).
  bool session_changed() const;

  // True when the last failure left the connection unusable (lost link,
  // protocol out of step): such a connection must not go back to the pool.
  bool broken() const { return broken_; }

  // Makes a blocked read on this connection return at once; safe from another thread.
  void shut_down_socket();

 private:
  friend class MySqlPrepared;
  explicit MySqlConnection(MYSQL* raw) : raw_(raw) {}
  Error failure();
  Status drain_results();
  // Nothing when the statement cannot take this road (it then runs as text).
  std::optional<Status> stream_with_exact_floats(std::string_view sql, RowSink& sink);
  Status run_bound(std::string_view sql, const std::vector<BoundParam>& params, TextResult* rows,
                   UpdateCount* affected);
  // Lets the server read `file` (none: no file at all) through LOAD DATA LOCAL.
  void serve_local_file(LocalFile* file);

  MYSQL* raw_;
  bool broken_ = false;
};

}  // namespace kavrin::mysql
