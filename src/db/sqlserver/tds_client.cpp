/*
 * Runs statements over one db-lib connection and turns the library's callbacks and return codes
 * into Status values. A login prepares the library, looks up the address, writes a configuration
 * section and opens the connection; both execute methods send their statement and leave the answer
 * to read_results, which pushes columns, rows and counts into the caller's sink. TdsMessages is
 * the shared state: the handlers fill it while a db-lib call runs, and the calling code reads it
 * afterwards. It has to be reset before each statement, or an earlier error would fail the next
 * one.
 */
#include "db/sqlserver/tds_client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <sybfront.h>
#include <sybdb.h>

#include "db/database.hpp"
#include "db/socket_keepalive.hpp"
#include "db/sqlserver/certificate_probe.hpp"
#include "db/sqlserver/sqlserver_values.hpp"
#include "db/sqlserver/tds_config.hpp"

namespace kavrin::sqlserver {

namespace {

// db-lib's handlers are process-wide. A connection's messages go to the
// TdsMessages in its user data; during a login there is no such connection
// yet, and the messages go to the attempt running on this thread.
thread_local TdsMessages* t_login_messages = nullptr;

// Returns null when the connection has no user data and no login runs on this thread, so callers
// test the pointer.
TdsMessages* messages_of(DBPROCESS* dbproc) {
  TdsMessages* m = dbproc ? reinterpret_cast<TdsMessages*>(dbgetuserdata(dbproc)) : nullptr;
  return m ? m : t_login_messages;
}

// The return value steers db-lib: INT_CANCEL makes the failing call return FAIL, INT_TIMEOUT gives
// up the wait, and INT_CONTINUE, meant for time-outs, waits for another period.
int on_error(DBPROCESS* dbproc, int /*severity*/, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  TdsMessages* m = messages_of(dbproc);
  if (dberr == SYBETIME) {
    // Only the messages of a login attempt carry a limit above 0. On an open connection it stays
    // 0, so a time-out there just keeps waiting unless a cancel was requested.
    if (m && m->login_timeout_seconds > 0) {
      if (m->client_error.empty()) {
        m->client_error = fmt::format("The server did not answer the login within {} seconds",
                                      m->login_timeout_seconds);
      }
      return INT_TIMEOUT;
    }
    return (m && m->cancel_requested) ? INT_TIMEOUT : INT_CONTINUE;
  }
  // The server's own message has already arrived through on_message.
  if (m && m->client_error.empty() && dberr != SYBESMSG) {
    // A socket failure is reported in the system's words.
    if (oserr != DBNOERR && oserr != 0 && oserrstr && *oserrstr)
      m->client_error = oserrstr;
    else
      m->client_error = dberrstr ? dberrstr : fmt::format("db-lib error {}", dberr);
  }
  // Never INT_EXIT: db-lib would end the process.
  return INT_CANCEL;
}

int on_message(DBPROCESS* dbproc, DBINT /*msgno*/, int /*msgstate*/, int severity, char* msgtext, char* /*srvname*/,
               char* /*proc*/, int /*line*/) {
  if (severity <= 10) return 0;  // informational ("Changed database context to ...")
  TdsMessages* m = messages_of(dbproc);
  // The first error is kept; later ones in the same call do not replace it.
  if (m && m->server_error.empty() && msgtext) m->server_error = msgtext;
  return 0;
}

// db-lib polls this while it waits for the server. TRUE makes it call handle_interrupt, whose
// INT_CANCEL abandons the wait.
int check_interrupt(void* dbproc) {
  TdsMessages* m = messages_of(static_cast<DBPROCESS*>(dbproc));
  return (m && m->cancel_requested) ? TRUE : FALSE;
}

int handle_interrupt(void*) { return INT_CANCEL; }

Status init_db_lib() {
  // The static is initialised once, even with several threads calling, and a failure is kept for
  // later callers too. The configuration comes before dbinit because FreeTDS must find its path in
  // the environment.
  static Status status = [] {
    Status config = prepare_tds_config();
    if (!config.ok()) return config;
    if (dbinit() == FAIL) return Status(make_error("cannot initialise FreeTDS db-lib"));
    dberrhandle(on_error);
    dbmsghandle(on_message);
    return Status{};
  }();
  return status;
}

// EAI_NODATA and EAI_ADDRFAMILY are not defined on every platform, hence the conditional parts.
bool resolver_found_no_address(int rc) {
  return rc == EAI_NONAME
#ifdef EAI_NODATA
         || rc == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
         || rc == EAI_ADDRFAMILY
#endif
      ;
}

// Resolves the address first, so a name without an address gets its own text
// rather than db-lib's generic connect failure.
Status resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Without a socket type getaddrinfo would list each address once per type. The addresses
  // themselves are not kept; only their existence matters here.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (resolver_found_no_address(rc)) return make_error("could not resolve to any address");
    return make_error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  bool any = found != nullptr;
  ::freeaddrinfo(found);
  if (!any) return make_error("could not resolve to any address");
  return {};
}

// Runs the stop token's request into the interrupt check of the connection.
class CancelScope {
 public:
  // A token that is already stopped runs the callback right here, inside the constructor. The
  // destructor waits for a callback running on another thread, so `m` is not touched once the
  // scope has ended.
  CancelScope(TdsMessages& m, std::stop_token stop)
      : callback_(std::move(stop), [&m] { m.cancel_requested = true; }) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

// The server's text wins because it names the actual cause, where db-lib's own is often generic.
std::string TdsMessages::text() const {
  if (!server_error.empty()) return server_error;
  if (!client_error.empty()) return client_error;
  return "SQL Server request failed";
}

Result<Cell> TdsRow::cell(int column) const {
  int c = column + 1;
  BYTE* data = dbdata(dbproc_, c);
  DBINT length = dbdatlen(dbproc_, c);
  // NULL needs both a null pointer and length 0; an empty value that still has a pointer goes on
  // to the conversion.
  if (data == nullptr && length == 0) return Cell{};
  return convert_cell(dbproc_, dbcoltype(dbproc_, c), data, length);
}

Status TdsRow::append_cell(int column, Rows& out) const {
  int c = column + 1;
  BYTE* data = dbdata(dbproc_, c);
  DBINT length = dbdatlen(dbproc_, c);
  if (data == nullptr && length == 0) {
    out.push_null();
    return {};
  }
  // The qualified name is needed: inside the class, the plain name finds this member and hides the
  // free function.
  return sqlserver::append_cell(dbproc_, dbcoltype(dbproc_, c), data, length, out);
}

// The handlers get a raw pointer to the messages, so these live on the heap at an address that
// stays fixed as long as the client does.
TdsClient::TdsClient(DBPROCESS* dbproc) : dbproc_(dbproc), messages_(std::make_unique<TdsMessages>()) {
  dbsetuserdata(dbproc_, reinterpret_cast<BYTE*>(messages_.get()));
  dbsetinterrupt(dbproc_, check_interrupt, handle_interrupt);
}

TdsClient::~TdsClient() {
  // This runs before messages_ is destroyed, so a handler called during the close still finds its
  // target.
  if (dbproc_) dbclose(dbproc_);
}

Result<std::unique_ptr<TdsClient>> TdsClient::connect(const ConnectionConfig& config, const TlsOptions& tls,
                                                      int login_timeout_seconds) {
  KAVRIN_CHECK(init_db_lib());
  KAVRIN_CHECK(resolve(config.host, config.port));
  // The section must exist while dbopen runs, since db-lib looks up the host and TLS settings
  // under its name. It is removed again when this function returns.
  KAVRIN_TRY(section, TdsServerSection::add(config.host, config.port, tls));

  LOGINREC* login = dblogin();
  if (!login) return make_error("cannot allocate a FreeTDS login");
  DBSETLUSER(login, config.user.c_str());
  DBSETLPWD(login, config.password ? config.password->c_str() : "");
  DBSETLCHARSET(login, "UTF-8");
  DBSETLVERSION(login, DBVERSION_74);
  DBSETLENCRYPT(login, TRUE);
  if (config.database && !config.database->empty()) DBSETLDBNAME(login, config.database->c_str());

  TdsMessages login_messages;
  login_messages.login_timeout_seconds = login_timeout_seconds;
  // db-lib keeps one login time-out for the process; every login sets its own before it starts.
  dbsetlogintime(login_timeout_seconds);
  // Set only around dbopen, which reports on the calling thread. Left in place, it would point at
  // a local that is gone after the return.
  t_login_messages = &login_messages;
  DBPROCESS* dbproc = dbopen(login, section.name().c_str());
  t_login_messages = nullptr;
  dbloginfree(login);
  if (!dbproc) {
    // db-lib tells a refused certificate only as a failed connection.
    if (login_messages.server_error.empty() && !tls.trust_server_certificate) {
      // When no problem is found, the text db-lib gave is used below.
      if (auto problem = certificate_problem(config.host, config.port, tls, std::chrono::seconds(login_timeout_seconds)))
        return make_error(untrusted_certificate_text(*problem));
    }
    // db-lib names the server by its configuration section; say which address was meant.
    std::string text = login_messages.text();
    // The parentheses keep "kavrin-1" from matching inside "kavrin-12". With host db1 and port
    // 1433, "(kavrin-3)" becomes "(db1:1433)".
    std::string section_ref = "(" + section.name() + ")";
    if (auto at = text.find(section_ref); at != std::string::npos)
      text.replace(at, section_ref.size(), fmt::format("({}:{})", config.host, config.port));
    return make_error(std::move(text));
  }
  // From here the client owns the connection, so a failing keepalive call closes it on the way
  // out.
  std::unique_ptr<TdsClient> client(new TdsClient(dbproc));
  // Statements have no time limit; a vanished server is found by keepalive.
  KAVRIN_CHECK(db::enable_keepalive(dbiordesc(dbproc)));
  return client;
}

std::string TdsClient::current_database() const {
  const char* name = dbname(dbproc_);
  return name ? name : "";
}

Status TdsClient::execute(std::string_view sql, TdsResultSink& sink, std::stop_token stop) {
  // The reset has to come before the CancelScope: a token stopped earlier sets the flag at once,
  // and a later reset would wipe that request.
  messages_->reset();
  CancelScope scope(*messages_, std::move(stop));
  // dbcmd appends to the command buffer, so text left from an earlier statement is dropped first.
  dbfreebuf(dbproc_);
  std::string text(sql);
  if (dbcmd(dbproc_, text.c_str()) == FAIL) return make_error(messages_->text());
  // A failure is not returned here but handed to read_results, which also drains the connection.
  bool sent = dbsqlexec(dbproc_) == SUCCEED;
  return read_results(sink, sent);
}

// Sends the statement, the parameter declarations and then the values as one remote procedure
// call. Two values are declared as "@p1 nvarchar(4000), @p2 nvarchar(4000)".
Status TdsClient::execute_with_params(std::string_view sql, const std::vector<std::string>& params,
                                      TdsResultSink& sink, std::stop_token stop) {
  messages_->reset();
  CancelScope scope(*messages_, std::move(stop));
  std::string statement(sql);
  std::string declarations;
  std::vector<std::string> names;
  for (size_t i = 0; i < params.size(); ++i) {
    names.push_back(fmt::format("@p{}", i + 1));
    if (i) declarations += ", ";
    declarations += names.back() + " nvarchar(4000)";
  }
  auto param = [&](const std::string& name, const std::string& value) {
    // db-lib keeps the pointer to the value instead of copying it, so the strings must live until
    // dbrpcsend. The length counts bytes, not characters.
    return dbrpcparam(dbproc_, name.c_str(), 0, 231 /* XSYBNVARCHAR */, -1, static_cast<DBINT>(value.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(value.data())));
  };
  bool ok = dbrpcinit(dbproc_, "sp_executesql", 0) == SUCCEED && param("@stmt", statement) == SUCCEED &&
            param("@params", declarations) == SUCCEED;
  for (size_t i = 0; ok && i < params.size(); ++i) ok = param(names[i], params[i]) == SUCCEED;
  if (!ok) return make_error(messages_->text());
  // dbrpcsend only sends the call; dbsqlok waits for the server's first answer.
  bool sent = dbrpcsend(dbproc_) == SUCCEED && dbsqlok(dbproc_) == SUCCEED;
  return read_results(sink, sent);
}

Status TdsClient::read_results(TdsResultSink& sink, bool sent) {
  auto fail = [&]() -> Status {
    // The flag and the text are taken before dbcancel, which may itself call the handlers. A
    // requested cancel outranks any error text.
    bool cancelled = messages_->cancel_requested.load();
    std::string text = messages_->text();
    dbcancel(dbproc_);  // drains what is left, so the connection can be used again
    if (cancelled) return query_cancelled();
    return make_error(std::move(text));
  };
  if (!sent || !messages_->server_error.empty()) return fail();

  RETCODE rc;
  while ((rc = dbresults(dbproc_)) != NO_MORE_RESULTS) {
    // One server error ends the whole batch, even when dbresults itself succeeded.
    if (rc == FAIL || !messages_->server_error.empty()) return fail();
    int count = dbnumcols(dbproc_);
    if (count <= 0) {
      DBINT n = dbcount(dbproc_);
      // A negative count means the server gave none.
      if (n >= 0) sink.on_count(n);
      continue;
    }
    std::vector<TdsColumn> columns;
    columns.reserve(static_cast<size_t>(count));
    for (int c = 1; c <= count; ++c) {
      TdsColumn col;
      const char* name = dbcolname(dbproc_, c);
      col.name = name ? name : "";
      col.type = dbcoltype(dbproc_, c);
      DBCOL2 info{};
      // The size tells db-lib that the larger DBCOL2 was passed, with room for the server type
      // fields.
      info.SizeOfStruct = sizeof info;
      bool described = dbcolinfo(dbproc_, CI_REGULAR, c, 0, reinterpret_cast<DBCOL*>(&info)) == SUCCEED;
      if (described && info.ServerType != 0) {
        col.server_type = info.ServerType;
        col.server_length = info.ServerMaxLength;
      } else {
        // This db-lib does not report the metadata's token; rebuild it from
        // the conversion type, nullability and fixed or varying length.
        bool nullable = described ? info.Null != 0 : true;
        bool varying = described ? info.VarLength != 0 : dbvarylen(dbproc_, c) != 0;
        col.server_length = dbcollen(dbproc_, c);
        col.server_type = server_type_token(col.type, nullable, varying, col.server_length);
      }
      columns.push_back(std::move(col));
    }
    // Sent before any row is read, so an empty result set still reports its columns.
    sink.on_columns(columns);
    TdsRow row(dbproc_);
    RETCODE r;
    while ((r = dbnextrow(dbproc_)) != NO_MORE_ROWS) {
      if (r == FAIL || r == BUF_FULL) return fail();
      // Other values are compute rows, which are skipped.
      if (r == REG_ROW) sink.on_row(columns, row);
    }
    // An error can follow rows already delivered, for example a conversion failing midway; the
    // sink keeps those rows although the call fails.
    if (!messages_->server_error.empty()) return fail();
  }
  // A cancel that arrives after the last row still makes the call report a cancelled query.
  if (!messages_->server_error.empty() || messages_->cancel_requested) return fail();
  return {};
}

}  // namespace kavrin::sqlserver
