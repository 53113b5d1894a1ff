// Many executions of one prepared statement in one round trip (libpq's
// pipeline mode), and COPY FROM STDIN, for imports.

#include <charconv>
#include <vector>

#include "db/postgres/connection.hpp"

namespace kavrin::db::postgres {

Status PgConnection::prepare(const std::string& name, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return make_error(std::string(kNulInStatement));
  PgResultPtr r(PQprepare(conn_, name.c_str(), std::string(sql).c_str(), 0, nullptr));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    return make_error(r ? result_error(r.get()) : connection_error(conn_));
  }
  return {};
}

namespace {

PgConnection::PipelineFailure lost_link(PGconn* conn) {
  std::string text = connection_error(conn);
  return {std::nullopt, text.empty() ? "the server did not answer" : text};
}

}  // namespace

void PgConnection::send_run(const std::string& name, std::span<const Params* const> rows) {
  send_failed_ = false;
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && PQenterPipelineMode(conn_) != 1) {
    send_failed_ = true;
    return;
  }
  std::vector<const char*> values;
  for (const Params* row : rows) {
    values.clear();
    for (const auto& p : *row) values.push_back(p ? p->c_str() : nullptr);
    if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                            0) != 1 ||
        // Reads what has come back meanwhile, so the server never waits on a full link while rows go out.
        PQconsumeInput(conn_) != 1) {
      send_failed_ = true;
      return;
    }
  }
  // Sends the run; the server works on it while the caller prepares the next.
  if (PQpipelineSync(conn_) != 1) send_failed_ = true;
}

std::optional<PgConnection::PipelineFailure> PgConnection::read_run(size_t rows) {
  if (send_failed_) {
    // The link is in an unknown state: never lent again.
    cancel_sent_ = true;
    return lost_link(conn_);
  }
  std::optional<PipelineFailure> failure;
  size_t index = 0;  // the row whose answer comes next
  bool synced = false;
  int empty_in_a_row = 0;
  while (!synced) {
    PgResultPtr r(PQgetResult(conn_));
    if (!r) {
      // One statement's answers end with a null; two in a row mean nothing more will come.
      if (PQstatus(conn_) != CONNECTION_OK || ++empty_in_a_row > 1) {
        cancel_sent_ = true;
        return lost_link(conn_);
      }
      continue;
    }
    empty_in_a_row = 0;
    switch (PQresultStatus(r.get())) {
      case PGRES_PIPELINE_SYNC:
        synced = true;
        break;
      case PGRES_FATAL_ERROR:
        // A failure after the last row is the commit's.
        if (!failure) failure = PipelineFailure{index < rows ? std::optional(index) : std::nullopt, result_error(r.get())};
        ++index;
        break;
      default:  // a row that went in, or one skipped after the failure
        ++index;
        break;
    }
  }
  if (PQexitPipelineMode(conn_) != 1) {
    cancel_sent_ = true;
    return lost_link(conn_);
  }
  return failure;
}

namespace {

// "COPY t, line 42, column k: ..." names the refused line.
std::optional<uint64_t> copy_line(const PGresult* r) {
  const char* context = PQresultErrorField(r, PG_DIAG_CONTEXT);
  if (!context) return std::nullopt;
  std::string_view text(context);
  if (text.rfind("COPY ", 0) != 0) return std::nullopt;
  const size_t at = text.find(", line ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(at + 7);
  uint64_t line = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  if (ec != std::errc() || line == 0) return std::nullopt;
  return line;
}

}  // namespace

std::optional<PgConnection::CopyFailure> PgConnection::begin_copy(const std::string& copy_sql) {
  copy_failed_ = false;
  PgResultPtr r(PQexec(conn_, copy_sql.c_str()));
  if (!r) {
    cancel_sent_ = true;
    return CopyFailure{std::nullopt, lost_link(conn_).error};
  }
  if (PQresultStatus(r.get()) != PGRES_COPY_IN) {
    CopyFailure failure{std::nullopt, result_error(r.get())};
    drain();
    return failure;
  }
  return std::nullopt;
}

void PgConnection::put_copy(std::string_view data) {
  if (copy_failed_ || data.empty()) return;
  if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1) copy_failed_ = true;
}

std::optional<PgConnection::CopyFailure> PgConnection::end_copy(bool abandon) {
  if (copy_failed_ || PQputCopyEnd(conn_, abandon ? "abandoned" : nullptr) != 1) {
    cancel_sent_ = true;  // the link is in an unknown state: never lent again
    return CopyFailure{std::nullopt, lost_link(conn_).error};
  }
  std::optional<CopyFailure> failure;
  bool answered = false;
  while (PGresult* raw = PQgetResult(conn_)) {
    PgResultPtr r(raw);
    answered = true;
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failure) {
      failure = CopyFailure{copy_line(r.get()), result_error(r.get())};
    }
  }
  if (!answered || PQstatus(conn_) != CONNECTION_OK) {
    cancel_sent_ = true;
    return CopyFailure{std::nullopt, lost_link(conn_).error};
  }
  return failure;
}

}  // namespace kavrin::db::postgres
