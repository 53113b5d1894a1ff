#include "db/mysql/connection.hpp"

#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include <errmsg.h>
#include <fmt/format.h>

namespace kavrin::mysql {

namespace {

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

}  // namespace

std::vector<FieldMeta> field_metas(const MYSQL_FIELD* fields, unsigned count) {
  std::vector<FieldMeta> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    out.push_back(FieldMeta{std::string(f.name, f.name_length), f.type, f.flags, f.length});
  }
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
                         nullptr, CLIENT_MULTI_RESULTS) == nullptr) {
    std::string error = mysql_error(raw);
    mysql_close(raw);
    return make_error(std::move(error));
  }
  return std::unique_ptr<MySqlConnection>(new MySqlConnection(raw));
}

MySqlConnection::~MySqlConnection() { mysql_close(raw_); }

Error MySqlConnection::failure() {
  if (is_client_error(mysql_errno(raw_))) broken_ = true;
  return make_error(mysql_error(raw_));
}

Status MySqlConnection::ping() {
  if (mysql_ping(raw_) != 0) return failure();
  return {};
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

Status MySqlConnection::stream(std::string_view sql, RowSink& sink) {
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

Status MySqlConnection::run_bound(std::string_view sql, const std::vector<OptBytes>& params, TextResult* rows,
                                  uint64_t* affected) {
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
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
    if (params[i]) {
      lengths[i] = params[i]->size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(params[i]->data());
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    } else {
      binds[i].buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) return stmt_failure();
  if (mysql_stmt_execute(stmt.get()) != 0) return stmt_failure();

  const unsigned width = mysql_stmt_field_count(stmt.get());
  if (width == 0) {
    if (affected != nullptr) *affected = mysql_stmt_affected_rows(stmt.get());
    return {};
  }
  if (mysql_stmt_store_result(stmt.get()) != 0) return stmt_failure();
  TextResult discard;
  TextResult& out = rows != nullptr ? *rows : discard;
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get())) {
    out.fields = field_metas(mysql_fetch_fields(meta), width);
    mysql_free_result(meta);
  }
  // Every column comes back as text; a longer value is fetched again in full.
  constexpr unsigned long kInitial = 256;
  std::vector<MYSQL_BIND> results(width);
  std::vector<std::string> buffers(width, std::string(kInitial, '\0'));
  std::vector<unsigned long> result_lengths(width);
  std::vector<my_bool> nulls(width);
  std::vector<my_bool> errors(width);
  for (unsigned i = 0; i < width; ++i) {
    std::memset(&results[i], 0, sizeof(MYSQL_BIND));
    results[i].buffer_type = MYSQL_TYPE_STRING;
    results[i].buffer = buffers[i].data();
    results[i].buffer_length = kInitial;
    results[i].length = &result_lengths[i];
    results[i].is_null = &nulls[i];
    results[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(stmt.get(), results.data()) != 0) return stmt_failure();
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmt_failure();
    std::vector<OptBytes> row;
    row.reserve(width);
    for (unsigned i = 0; i < width; ++i) {
      if (nulls[i]) {
        row.emplace_back();
      } else if (result_lengths[i] > kInitial) {
        std::string full(result_lengths[i], '\0');
        MYSQL_BIND again;
        std::memset(&again, 0, sizeof again);
        unsigned long got = 0;
        again.buffer_type = MYSQL_TYPE_STRING;
        again.buffer = full.data();
        again.buffer_length = result_lengths[i];
        again.length = &got;
        if (mysql_stmt_fetch_column(stmt.get(), &again, i, 0) != 0) return stmt_failure();
        row.emplace_back(std::move(full));
      } else {
        row.emplace_back(std::string(buffers[i].data(), result_lengths[i]));
      }
    }
    out.rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(stmt.get());
  return {};
}

Result<TextResult> MySqlConnection::query_bound(std::string_view sql, const std::vector<OptBytes>& params) {
  TextResult out;
  KAVRIN_CHECK(run_bound(sql, params, &out, nullptr));
  return out;
}

Result<uint64_t> MySqlConnection::execute_bound(std::string_view sql, const std::vector<OptBytes>& params) {
  uint64_t affected = 0;
  KAVRIN_CHECK(run_bound(sql, params, nullptr, &affected));
  return affected;
}

}  // namespace kavrin::mysql
