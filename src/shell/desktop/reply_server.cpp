#include "shell/desktop/reply_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/webview/app_origin.hpp"
#include "shell/headless/request_gate.hpp"

namespace kavrin::shell {
namespace {

using Clock = std::chrono::steady_clock;
using http_transport::Refusal;

// A page's network process sends its request at once; a connection that has
// not sent a whole head by then is closed.
constexpr auto kHeadTimeout = std::chrono::seconds(3);
// Connections that have not yet sent a head; at the cap the oldest of them
// is dropped for a new one, so a flood of idle connections cannot keep a
// page from its reply for long.
constexpr size_t kMaxWaiting = 32;

const http_transport::GateLimits kLimits{16 * 1024, 64, 0};

// The request head, read within the time allowed; none when the peer is
// slow, goes away, or sends more than a head may hold.
std::optional<std::string> read_head(int fd) {
  std::string bytes;
  const auto deadline = Clock::now() + kHeadTimeout;
  for (;;) {
    if (auto end = http_transport::find_head_end(bytes)) {
      bytes.resize(*end);
      return bytes;
    }
    if (bytes.size() > kLimits.max_head_bytes) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

Refusal refuse(int status, const char* reason, const char* message) { return Refusal{status, reason, message}; }

// One piece of a chunked body; an empty piece would end the body, so none is sent.
bool send_chunk(int fd, std::string_view piece) {
  if (piece.empty()) return true;
  return send_all(fd, fmt::format("{:x}\r\n", piece.size()), MSG_MORE) && send_all(fd, piece, MSG_MORE) &&
         send_all(fd, "\r\n");
}

}  // namespace

Result<std::unique_ptr<ReplyServer>> ReplyServer::start(ReplyStreams& streams) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return make_error(fmt::format("could not open the reply socket: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    auto error = make_error(fmt::format("could not listen for replies on 127.0.0.1: {}", std::strerror(errno)));
    ::close(listener);
    return error;
  }
  std::unique_ptr<ReplyServer> server(new ReplyServer(streams, listener, ntohs(address.sin_port)));
  std::thread([s = server.get()] { s->accept_loop(); }).detach();
  return server;
}

ReplyServer::ReplyServer(ReplyStreams& streams, int listener, int port)
    : streams_(streams),
      listener_(listener),
      host_(fmt::format("127.0.0.1:{}", port)),
      origin_(fmt::format("http://127.0.0.1:{}", port)) {}

void ReplyServer::accept_loop() {
  for (;;) {
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::thread([this, connection] { serve(connection); }).detach();
  }
}

void ReplyServer::serve(int connection) {
  int one = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ConnectionList::iterator self;
  {
    std::lock_guard lock(waiting_mutex_);
    if (waiting_.size() >= kMaxWaiting) {
      for (auto& older : waiting_) {
        if (older.dropped) continue;
        older.dropped = true;
        ::shutdown(older.fd, SHUT_RDWR);
        break;
      }
    }
    self = waiting_.insert(waiting_.end(), Waiting{connection});
  }
  auto bytes = read_head(connection);
  {
    std::lock_guard lock(waiting_mutex_);
    waiting_.erase(self);
  }
  std::optional<Refusal> refusal;
  std::optional<KeptReply> reply;
  std::string cors;
  if (!bytes) {
    ::close(connection);
    return;
  }
  auto parsed = http_transport::parse_request_head(*bytes, kLimits);
  if (parsed.refusal) {
    refusal = parsed.refusal;
  } else {
    const auto& head = *parsed.head;
    size_t hosts = 0;
    size_t origins = 0;
    auto host = head.header("Host", &hosts);
    auto origin = head.header("Origin", &origins);
    // Another site's page, a name that resolves to loopback (DNS
    // rebinding) or a program that names no origin: refused before the path
    // is looked at.
    if (hosts != 1 || *host != host_ || origins != 1 || *origin != webview::kAppOrigin) {
      refusal = refuse(403, "Forbidden", "forbidden host or origin");
    } else {
      cors = fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", webview::kAppOrigin);
      if (head.method != "GET") {
        refusal = refuse(405, "Method Not Allowed", "replies are read with GET");
      } else if (reply = streams_.take(head.target); !reply) {
        refusal = refuse(404, "Not Found", "no such reply");
      }
    }
  }
  if (refusal) {
    (void)send_all(connection, http_transport::refusal_response(*refusal, cors));
  } else {
    std::string answer_head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n{}Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
        reply->content_type(), cors);
    // The writer waits while the page has not read what it wrote, so the text
    // is never held whole; it stops when the page goes away. An unfinished
    // body (no last chunk) is an error to the reader, never a shorter result.
    if (send_all(connection, answer_head, MSG_MORE)) {
      bool whole = true;
      reply->reply.stream_answer([&](std::string_view piece) { return whole = send_chunk(connection, piece); },
                                 kReplyPieceBytes, reply->form);
      if (whole) (void)send_all(connection, "0\r\n\r\n");
    }
  }
  ::shutdown(connection, SHUT_WR);
  ::close(connection);
}

}  // namespace kavrin::shell
