#include "db/mysql/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include <ma_pvio.h>

#include <errmsg.h>
#include <fmt/format.h>

#include "db/socket_keepalive.hpp"

namespace kavrin::mysql {

// The one file a LOAD DATA LOCAL of ours sends, read from memory as it comes.
struct LocalFile {
  std::string_view name;
  const LoadReadFn* read = nullptr;
  std::string refusal;  // why the server's request for a file was refused
};

namespace {

// Connector/C's hooks for the file a LOAD DATA LOCAL asks for. They serve only
// the file in memory of the statement running, and nothing when none is: the
// library's own hooks would open whatever file the server names.
int open_local_file(void** handle, const char* name, void* userdata) {
  auto* file = static_cast<LocalFile*>(userdata);
  *handle = file;
  if (file == nullptr) return 1;
  if (name == nullptr || std::string_view(name) != file->name) {
    file->refusal = "The server asked for a local file other than the rows sent";
    return 1;
  }
  return 0;
}

int read_local_file(void* handle, char* buffer, unsigned int size) {
  auto* file = static_cast<LocalFile*>(handle);
  return static_cast<int>((*file->read)(buffer, size));
}

void close_local_file(void*) {}

int local_file_error(void* handle, char* buffer, unsigned int size) {
  const auto* file = static_cast<const LocalFile*>(handle);
  const std::string_view why = file != nullptr && !file->refusal.empty() ? std::string_view(file->refusal)
                                                                         : "Local files are not sent to the server";
  if (size > 0) {
    const size_t n = std::min<size_t>(why.size(), size - 1);
    std::memcpy(buffer, why.data(), n);
    buffer[n] = '\0';
  }
  return CR_UNKNOWN_ERROR;
}

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client-side error codes (2000-2999) mean the link or the protocol state is gone.
bool is_client_error(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

class CollectingSink final : public RowSink {
 public:
  explicit CollectingSink(TextResult& out) : out_(out) {}
  void begin(const MYSQL_FIELD* fields, unsigned count) override { out_.fields = field_metas(fields, count); }
  void row(const MYSQL_ROW values, const unsigned long* lengths) override {
    std::vector<OptBytes> cells;
    cells.reserve(out_.fields.size());
    for (size_t i = 0; i < out_.fields.size(); ++i) {
      if (values[i] == nullptr) {
        cells.emplace_back();
      } else {
        cells.emplace_back(std::string(values[i], lengths[i]));
      }
    }
    out_.rows.push_back(std::move(cells));
  }

 private:
  TextResult& out_;
};

struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};

// Reads the rows of an executed prepared statement. Every column comes back
// as text (a longer value is fetched again in full), except that with
// `exact_floats` FLOAT and DOUBLE columns are read as their binary values and
// written as the shortest text that reads back as the same value.
constexpr unsigned long kInitialCellBuffer = 256;

struct FetchColumn {
  std::string buffer = std::string(kInitialCellBuffer, '\0');
  float real32 = 0;
  double real64 = 0;
  unsigned long length = 0;
  my_bool null = 0;
  my_bool error = 0;
  enum_field_types read_as = MYSQL_TYPE_STRING;
};

Status fetch_rows(MYSQL_STMT* stmt, unsigned width, bool exact_floats, const MYSQL_FIELD* fields,
                  const std::function<void(std::vector<OptBytes>&)>& on_row) {
  auto stmt_failure = [&]() -> Status { return make_error(mysql_stmt_error(stmt)); };
  constexpr unsigned long kInitial = kInitialCellBuffer;
  std::vector<FetchColumn> columns(width);
  std::vector<MYSQL_BIND> binds(width);
  for (unsigned i = 0; i < width; ++i) {
    FetchColumn& c = columns[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof(MYSQL_BIND));
    if (exact_floats && fields != nullptr && fields[i].type == MYSQL_TYPE_FLOAT) {
      c.read_as = MYSQL_TYPE_FLOAT;
      b.buffer = &c.real32;
    } else if (exact_floats && fields != nullptr && fields[i].type == MYSQL_TYPE_DOUBLE) {
      c.read_as = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.real64;
    } else {
      b.buffer = c.buffer.data();
      b.buffer_length = kInitial;
    }
    b.buffer_type = c.read_as;
    b.length = &c.length;
    b.is_null = &c.null;
    b.error = &c.error;
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmt_failure();
  std::vector<OptBytes> row;
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmt_failure();
    row.clear();
    row.reserve(width);
    for (unsigned i = 0; i < width; ++i) {
      FetchColumn& c = columns[i];
      if (c.null) {
        row.emplace_back();
      } else if (c.read_as != MYSQL_TYPE_STRING) {
        char text[64];
        auto written = c.read_as == MYSQL_TYPE_FLOAT ? std::to_chars(text, text + sizeof text, c.real32)
                                                     : std::to_chars(text, text + sizeof text, c.real64);
        row.emplace_back(std::string(text, written.ptr));
      } else if (c.length > kInitial) {
        std::string full(c.length, '\0');
        MYSQL_BIND again;
        std::memset(&again, 0, sizeof again);
        unsigned long got = 0;
        again.buffer_type = MYSQL_TYPE_STRING;
        again.buffer = full.data();
        again.buffer_length = c.length;
        again.length = &got;
        if (mysql_stmt_fetch_column(stmt, &again, i, 0) != 0) return stmt_failure();
        row.emplace_back(std::move(full));
      } else {
        row.emplace_back(std::string(c.buffer.data(), c.length));
      }
    }
    on_row(row);
  }
  return {};
}


}  // namespace

FieldMeta field_meta(const MYSQL_FIELD& f) {
  FieldMeta meta{std::string(f.name, f.name_length), f.type, f.flags, f.length, f.charsetnr, {}};
  MARIADB_CONST_STRING named{};
  if (mariadb_field_attr(&named, &f, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) == 0 && named.length > 0) {
    meta.extended.assign(named.str, named.length);
  } else if (mariadb_field_attr(&named, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && named.length > 0) {
    meta.extended.assign(named.str, named.length);
  }
  return meta;
}

std::vector<FieldMeta> field_metas(const MYSQL_FIELD* fields, unsigned count) {
  std::vector<FieldMeta> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) out.push_back(field_meta(fields[i]));
  return out;
}

std::optional<size_t> TextResult::column(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

Result<std::unique_ptr<MySqlConnection>> MySqlConnection::open(const MySqlConnectSettings& settings) {
  init_library_once();
  MYSQL* raw = mysql_init(nullptr);
  if (raw == nullptr) return make_error("out of memory while opening a MySQL connection");
  mysql_options(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // "localhost" would otherwise mean the local socket file; the settings name a TCP endpoint.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(raw, MYSQL_OPT_PROTOCOL, &protocol);
  // TIMESTAMP values are labelled "+00:00", so the session must read them in UTC.
  mysql_options(raw, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  my_bool reconnect = 0;  // a silent reconnect would lose the session's current database
  mysql_options(raw, MYSQL_OPT_RECONNECT, &reconnect);
  // The login must announce LOAD DATA LOCAL, or the server refuses it for the
  // whole session; until our own such statement nothing is served, and once
  // logged in the library refuses every request before it reaches the hooks.
  mysql_set_local_infile_handler(raw, open_local_file, read_local_file, close_local_file, local_file_error, nullptr);
  unsigned local_infile = 1;
  mysql_options(raw, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // The read and write limits bound the login exchange with a server that
  // accepts the connection and never answers; they are lifted once logged in.
  if (settings.connect_timeout_seconds > 0) {
    unsigned timeout = settings.connect_timeout_seconds;
    mysql_options(raw, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(raw, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(raw, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  }
  const char* database =
      settings.database && !settings.database->empty() ? settings.database->c_str() : nullptr;
  const char* password = settings.password ? settings.password->c_str() : nullptr;
  if (mysql_real_connect(raw, settings.host.c_str(), settings.user.c_str(), password, database, settings.port,
                         nullptr, CLIENT_MULTI_RESULTS | CLIENT_SESSION_TRACKING) == nullptr) {
    std::string error = mysql_error(raw);
    mysql_close(raw);
    return make_error(std::move(error));
  }
  std::unique_ptr<MySqlConnection> conn(new MySqlConnection(raw));
  // Statements have no read limit once logged in; a vanished server is found by keepalive.
  KAVRIN_CHECK(db::enable_keepalive(static_cast<int>(mysql_get_socket(raw))));
  conn->set_io_timeout(0);
  conn->serve_local_file(nullptr);
  return conn;
}

void MySqlConnection::set_io_timeout(unsigned seconds) {
  unsigned value = seconds;
  mysql_options(raw_, MYSQL_OPT_READ_TIMEOUT, &value);
  mysql_options(raw_, MYSQL_OPT_WRITE_TIMEOUT, &value);
  // The options are read when connecting; the open link takes them through its own hook.
  MARIADB_PVIO* pvio = raw_->net.pvio;
  if (pvio != nullptr && pvio->methods != nullptr && pvio->methods->set_timeout != nullptr) {
    pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, static_cast<int>(seconds));
    pvio->methods->set_timeout(pvio, PVIO_WRITE_TIMEOUT, static_cast<int>(seconds));
  }
}

MySqlConnection::~MySqlConnection() { mysql_close(raw_); }

Error MySqlConnection::failure() {
  if (is_client_error(mysql_errno(raw_))) broken_ = true;
  return make_error(mysql_error(raw_));
}

Status MySqlConnection::ping(unsigned limit_seconds) {
  // A frozen server would hold the pool's test before hand-out for ever.
  set_io_timeout(limit_seconds);
  const bool failed = mysql_ping(raw_) != 0;
  set_io_timeout(0);
  if (failed) return failure();
  return {};
}

bool MySqlConnection::session_changed() const {
  const char* data = nullptr;
  size_t length = 0;
  // Not the current database: the report of our own switch before the
  // statement outlives a result set, and a user's USE is known by its text.
  for (auto type : {SESSION_TRACK_SYSTEM_VARIABLES, SESSION_TRACK_STATE_CHANGE}) {
    if (mysql_session_track_get_first(raw_, type, &data, &length) == 0) return true;
  }
  return false;
}

unsigned long MySqlConnection::thread_id() const { return mysql_thread_id(raw_); }

void MySqlConnection::shut_down_socket() {
  const my_socket fd = mysql_get_socket(raw_);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Status MySqlConnection::drain_results() {
  for (;;) {
    const int next = mysql_next_result(raw_);
    if (next == -1) return {};
    if (next > 0) return failure();
    if (mysql_field_count(raw_) > 0) {
      MYSQL_RES* res = mysql_use_result(raw_);
      if (res == nullptr) return failure();
      while (mysql_fetch_row(res) != nullptr) {
      }
      const bool failed = mysql_errno(raw_) != 0;
      mysql_free_result(res);
      if (failed) return failure();
    }
  }
}

Result<uint64_t> MySqlConnection::run(std::string_view sql) {
  if (mysql_real_query(raw_, sql.data(), sql.size()) != 0) return failure();
  uint64_t affected = 0;
  for (;;) {
    if (mysql_field_count(raw_) == 0) {
      const my_ulonglong n = mysql_affected_rows(raw_);
      if (n != static_cast<my_ulonglong>(-1)) affected += n;
    } else {
      MYSQL_RES* res = mysql_use_result(raw_);
      if (res == nullptr) return failure();
      while (mysql_fetch_row(res) != nullptr) {
      }
      const bool failed = mysql_errno(raw_) != 0;
      mysql_free_result(res);
      if (failed) return failure();
    }
    const int next = mysql_next_result(raw_);
    if (next == -1) return affected;
    if (next > 0) return failure();
  }
}

std::optional<Status> MySqlConnection::stream_with_exact_floats(std::string_view sql, RowSink& sink) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(raw_));
  if (!stmt) return std::nullopt;
  auto stmt_failure = [&]() -> Status {
    if (is_client_error(mysql_stmt_errno(stmt.get()))) broken_ = true;
    return make_error(mysql_stmt_error(stmt.get()));
  };
  // A statement the server cannot prepare runs as text, which reports its error if it has one.
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    if (is_client_error(mysql_stmt_errno(stmt.get()))) return stmt_failure();
    return std::nullopt;
  }
  if (mysql_stmt_param_count(stmt.get()) != 0) return std::nullopt;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt.get()),
                                                                &mysql_free_result);
  if (!meta) return std::nullopt;
  const unsigned width = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  bool has_float = false;
  for (unsigned i = 0; i < width; ++i) has_float = has_float || fields[i].type == MYSQL_TYPE_FLOAT;
  if (!has_float) return std::nullopt;

  if (mysql_stmt_execute(stmt.get()) != 0) return stmt_failure();
  sink.begin(fields, width);
  std::vector<char*> values(width);
  std::vector<unsigned long> lengths(width);
  Status fetched = fetch_rows(stmt.get(), width, /*exact_floats=*/true, fields, [&](std::vector<OptBytes>& row) {
    for (unsigned i = 0; i < width; ++i) {
      values[i] = row[i] ? row[i]->data() : nullptr;
      lengths[i] = row[i] ? row[i]->size() : 0;
    }
    sink.row(values.data(), lengths.data());
  });
  if (!fetched.ok()) return stmt_failure();
  mysql_stmt_free_result(stmt.get());
  return Status{};
}

Status MySqlConnection::stream(std::string_view sql, RowSink& sink) {
  // The text protocol writes FLOAT with six digits (16777216 as 1.67772e7), so
  // a result with a FLOAT column is read through the binary protocol.
  if (auto exact = stream_with_exact_floats(sql, sink)) return std::move(*exact);
  if (mysql_real_query(raw_, sql.data(), sql.size()) != 0) return failure();
  const unsigned width = mysql_field_count(raw_);
  if (width > 0) {
    MYSQL_RES* res = mysql_use_result(raw_);
    if (res == nullptr) return failure();
    sink.begin(mysql_fetch_fields(res), width);
    while (MYSQL_ROW row = mysql_fetch_row(res)) sink.row(row, mysql_fetch_lengths(res));
    const bool failed = mysql_errno(raw_) != 0;
    if (failed) {
      Error error = failure();
      mysql_free_result(res);
      return error;
    }
    mysql_free_result(res);
  }
  return drain_results();
}

Result<TextResult> MySqlConnection::query(std::string_view sql) {
  TextResult out;
  CollectingSink sink(out);
  KAVRIN_CHECK(stream(sql, sink));
  return out;
}

namespace {

std::vector<BoundParam> as_text(const std::vector<OptBytes>& params) {
  std::vector<BoundParam> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(BoundParam::text(p));
  return out;
}

// One count of the server's note on a statement: "Rows matched: 2  Changed: 1
// Warnings: 0" on an UPDATE, "Records: 3  Deleted: 0  Skipped: 1  Warnings: 1"
// on a LOAD DATA.
std::optional<uint64_t> info_count(const char* info, std::string_view label) {
  if (info == nullptr) return std::nullopt;
  const std::string_view text(info);
  const size_t at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  const char* begin = text.data() + at + label.size();
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), n);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return n;
}


// The parameter buffers point into `params`, which must outlive the execution.
void fill_binds(const std::vector<BoundParam>& params, std::vector<MYSQL_BIND>& binds,
                std::vector<unsigned long>& lengths) {
  binds.assign(params.size(), MYSQL_BIND{});
  lengths.assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    const BoundParam& p = params[i];
    switch (p.type) {
      case BoundParam::Type::Float:
        binds[i].buffer_type = MYSQL_TYPE_FLOAT;
        binds[i].buffer = const_cast<float*>(&p.real);
        break;
      case BoundParam::Type::UInt:
        binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
        binds[i].buffer = const_cast<uint64_t*>(&p.integer);
        binds[i].is_unsigned = 1;
        break;
      case BoundParam::Type::Text:
      case BoundParam::Type::Bytes:
        if (!p.value) {
          binds[i].buffer_type = MYSQL_TYPE_NULL;
          break;
        }
        lengths[i] = p.value->size();
        binds[i].buffer_type = p.type == BoundParam::Type::Bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        binds[i].buffer = const_cast<char*>(p.value->data());
        binds[i].buffer_length = lengths[i];
        binds[i].length = &lengths[i];
        break;
    }
  }
}

}  // namespace

Status MySqlConnection::run_bound(std::string_view sql, const std::vector<BoundParam>& params, TextResult* rows,
                                  UpdateCount* affected) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(raw_));
  if (!stmt) return failure();
  auto stmt_failure = [&]() -> Error {
    if (is_client_error(mysql_stmt_errno(stmt.get()))) broken_ = true;
    return make_error(mysql_stmt_error(stmt.get()));
  };
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return stmt_failure();
  if (mysql_stmt_param_count(stmt.get()) != params.size()) {
    return make_error(fmt::format("the statement takes {} parameters, {} were given",
                                  mysql_stmt_param_count(stmt.get()), params.size()));
  }
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  fill_binds(params, binds, lengths);
  if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) return stmt_failure();
  if (mysql_stmt_execute(stmt.get()) != 0) return stmt_failure();

  const unsigned width = mysql_stmt_field_count(stmt.get());
  if (width == 0) {
    if (affected != nullptr) {
      affected->changed = mysql_stmt_affected_rows(stmt.get());
      affected->matched = info_count(mysql_info(raw_), "Rows matched: ").value_or(affected->changed);
    }
    return {};
  }
  if (mysql_stmt_store_result(stmt.get()) != 0) return stmt_failure();
  TextResult discard;
  TextResult& out = rows != nullptr ? *rows : discard;
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get())) {
    out.fields = field_metas(mysql_fetch_fields(meta), width);
    mysql_free_result(meta);
  }
  Status fetched = fetch_rows(stmt.get(), width, /*exact_floats=*/false, nullptr,
                              [&](std::vector<OptBytes>& row) { out.rows.push_back(std::move(row)); });
  if (!fetched.ok()) return stmt_failure();
  mysql_stmt_free_result(stmt.get());
  return {};
}

Result<TextResult> MySqlConnection::query_bound(std::string_view sql, const std::vector<OptBytes>& params) {
  TextResult out;
  KAVRIN_CHECK(run_bound(sql, as_text(params), &out, nullptr));
  return out;
}

Result<uint64_t> MySqlConnection::execute_bound(std::string_view sql, const std::vector<OptBytes>& params) {
  UpdateCount affected;
  KAVRIN_CHECK(run_bound(sql, as_text(params), nullptr, &affected));
  return affected.changed;
}

Result<UpdateCount> MySqlConnection::execute_typed(std::string_view sql, const std::vector<BoundParam>& params) {
  UpdateCount affected;
  KAVRIN_CHECK(run_bound(sql, params, nullptr, &affected));
  return affected;
}

}  // namespace kavrin::mysql

namespace kavrin::mysql {

bool MySqlConnection::in_transaction() const { return (raw_->server_status & SERVER_STATUS_IN_TRANS) != 0; }

unsigned MySqlConnection::warning_count() const { return mysql_warning_count(raw_); }

unsigned MySqlConnection::last_errno() const { return mysql_errno(raw_); }

void MySqlConnection::serve_local_file(LocalFile* file) {
  // The library checks the flag when the server asks, so off it refuses any request.
  mysql_set_local_infile_handler(raw_, open_local_file, read_local_file, close_local_file, local_file_error, file);
  unsigned allow = file != nullptr ? 1 : 0;
  mysql_options(raw_, MYSQL_OPT_LOCAL_INFILE, &allow);
}

Result<LoadCount> MySqlConnection::load_local(std::string_view sql, std::string_view file_name,
                                              std::string_view data) {
  size_t sent = 0;
  const LoadReadFn read = [&](char* buffer, size_t size) {
    const size_t n = std::min(size, data.size() - sent);
    std::memcpy(buffer, data.data() + sent, n);
    sent += n;
    return n;
  };
  return load_local(sql, file_name, read);
}

Result<LoadCount> MySqlConnection::load_local(std::string_view sql, std::string_view file_name,
                                              const LoadReadFn& read) {
  LocalFile file{file_name, &read};
  serve_local_file(&file);
  const bool failed = mysql_real_query(raw_, sql.data(), sql.size()) != 0;
  serve_local_file(nullptr);
  if (failed) {
    // A refused request leaves the link in step: an empty file went and the server's answer was read.
    if (!file.refusal.empty()) return make_error(file.refusal);
    return failure();
  }
  LoadCount count;
  count.affected = mysql_affected_rows(raw_);
  count.records = info_count(mysql_info(raw_), "Records: ");
  count.skipped = info_count(mysql_info(raw_), "Skipped: ");
  count.warnings = mysql_warning_count(raw_);
  if (mysql_field_count(raw_) > 0) mysql_free_result(mysql_store_result(raw_));
  KAVRIN_CHECK(drain_results());
  return count;
}

Result<std::unique_ptr<MySqlPrepared>> MySqlConnection::prepare(std::string_view sql) {
  std::unique_ptr<MySqlPrepared> prepared(new MySqlPrepared(*this, mysql_stmt_init(raw_)));
  if (!prepared->stmt_) return failure();
  if (mysql_stmt_prepare(prepared->stmt_, sql.data(), sql.size()) != 0) return prepared->failure();
  return prepared;
}

MySqlPrepared::~MySqlPrepared() {
  if (stmt_) mysql_stmt_close(stmt_);
}

Error MySqlPrepared::failure() {
  errno_ = mysql_stmt_errno(stmt_);
  if (is_client_error(errno_)) conn_.broken_ = true;
  return make_error(mysql_stmt_error(stmt_));
}

Result<uint64_t> MySqlPrepared::execute(const std::vector<BoundParam>& params) {
  errno_ = 0;
  if (mysql_stmt_param_count(stmt_) != params.size()) {
    return make_error(fmt::format("the statement takes {} parameters, {} were given", mysql_stmt_param_count(stmt_),
                                  params.size()));
  }
  fill_binds(params, binds_, lengths_);
  if (!binds_.empty() && mysql_stmt_bind_param(stmt_, binds_.data()) != 0) return failure();
  if (mysql_stmt_execute(stmt_) != 0) return failure();
  return static_cast<uint64_t>(mysql_stmt_affected_rows(stmt_));
}

bool MySqlPrepared::bulk_supported() const {
  // A MySQL server lacks it; a MariaDB server announces it among its extended capabilities.
  unsigned long server = 0, extended = 0;
  if (mariadb_get_infov(conn_.raw_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &server) != 0 ||
      mariadb_get_infov(conn_.raw_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) {
    return false;
  }
  return (server & CLIENT_MYSQL) == 0 && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

Status MySqlPrepared::execute_bulk(std::span<const std::vector<BoundParam>> rows) {
  errno_ = 0;
  const size_t width = mysql_stmt_param_count(stmt_);
  for (const auto& row : rows) {
    if (row.size() != width) {
      return make_error(fmt::format("the statement takes {} parameters, {} were given", width, row.size()));
    }
  }
  if (rows.empty()) return {};
  // Column-wise arrays: a pointer and a length per row for texts, the values
  // themselves for numbers, and an indicator per row marking NULL.
  const size_t count = rows.size();
  std::vector<MYSQL_BIND> binds(width, MYSQL_BIND{});
  std::vector<std::vector<char*>> texts(width);
  std::vector<std::vector<unsigned long>> lengths(width);
  std::vector<std::vector<float>> reals(width);
  std::vector<std::vector<unsigned long long>> integers(width);
  std::vector<std::vector<char>> indicators(width, std::vector<char>(count, STMT_INDICATOR_NONE));
  for (size_t c = 0; c < width; ++c) {
    BoundParam::Type type = BoundParam::Type::Text;
    for (const auto& row : rows) {
      if (!row[c].is_null()) {
        type = row[c].type;
        break;
      }
    }
    MYSQL_BIND& b = binds[c];
    switch (type) {
      case BoundParam::Type::Float:
        reals[c].resize(count);
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = reals[c].data();
        break;
      case BoundParam::Type::UInt:
        integers[c].resize(count);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = integers[c].data();
        b.is_unsigned = 1;
        break;
      case BoundParam::Type::Text:
      case BoundParam::Type::Bytes:
        texts[c].resize(count);
        lengths[c].resize(count);
        b.buffer_type = type == BoundParam::Type::Bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = texts[c].data();
        b.length = lengths[c].data();
        break;
    }
    b.u.indicator = indicators[c].data();
    for (size_t r = 0; r < count; ++r) {
      const BoundParam& p = rows[r][c];
      if (p.is_null()) {
        indicators[c][r] = STMT_INDICATOR_NULL;
      } else if (p.type != type) {
        return make_error("the rows of a bulk run disagree on a column's type");
      } else if (type == BoundParam::Type::Float) {
        reals[c][r] = p.real;
      } else if (type == BoundParam::Type::UInt) {
        integers[c][r] = p.integer;
      } else {
        texts[c][r] = const_cast<char*>(p.value->data());
        lengths[c][r] = p.value->size();
      }
    }
  }
  unsigned int array_size = static_cast<unsigned int>(count);
  Status outcome;
  if (mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &array_size) != 0 ||
      mysql_stmt_bind_param(stmt_, binds.data()) != 0 || mysql_stmt_execute(stmt_) != 0) {
    outcome = failure();
  }
  // Back to one row per run for the statement's later single executions.
  unsigned int single = 0;
  mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &single);
  return outcome;
}

}  // namespace kavrin::mysql
