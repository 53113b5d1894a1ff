// Many executions of one prepared statement in one round trip (libpq's
// pipeline mode), for imports.

#include <vector>

#include "db/postgres/connection.hpp"

namespace kavrin::db::postgres {

Status PgConnection::prepare(const std::string& name, std::string_view sql) {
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

}  // namespace kavrin::db::postgres
