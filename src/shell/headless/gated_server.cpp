#include "shell/headless/gated_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "platform/runtime/task_pool.hpp"

namespace kavrin::http_transport {
namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread while it turns away a connection over the cap.
thread_local bool refusing_on_accept = false;

int poll_for(socket_t sock, short events, std::chrono::milliseconds wait) {
  pollfd p{sock, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long>(0, wait.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// A socket with a read buffer in front: the gate reads the head into it and
// httplib then reads the same bytes, and the body, through this stream.
class BufferedSocketStream final : public httplib::Stream {
 public:
  explicit BufferedSocketStream(socket_t sock) : sock_(sock) {}

  bool is_readable() const override {
    return start_ < buffer_.size() || poll_for(sock_, POLLIN, kReadTimeout) > 0;
  }
  bool is_writable() const override { return poll_for(sock_, POLLOUT, kWriteTimeout) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ < buffer_.size()) {
      size_t n = std::min(size, buffer_.size() - start_);
      std::memcpy(ptr, buffer_.data() + start_, n);
      start_ += n;
      if (start_ == buffer_.size()) clear();
      return taken(static_cast<ssize_t>(n));
    }
    auto wait = kReadTimeout;
    if (deadline_) {
      wait = std::min(wait, left_until(*deadline_));
      if (wait.count() <= 0) return -1;
    }
    if (poll_for(sock_, POLLIN, wait) <= 0) return -1;
    return taken(receive(ptr, size));
  }

  // The request whose head is `head_size` bytes at the front of the pending
  // bytes carries a body of `body_size`: it must be read whole by `deadline`,
  // and `on_read` is told once it is.
  void expect_body(size_t head_size, size_t body_size, Clock::time_point deadline, std::function<void()> on_read) {
    consumed_ = 0;
    expected_ = head_size + body_size;
    deadline_ = deadline;
    on_body_read_ = std::move(on_read);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (poll_for(sock_, POLLOUT, kWriteTimeout) <= 0) return -1;
      ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  // Waits for the first byte of the next request. False when the peer
  // closed, the wait ran out, or `give_up` says so (checked each slice).
  bool wait_for_request(std::chrono::milliseconds limit, const std::function<bool(Clock::duration)>& give_up) {
    if (start_ < buffer_.size()) return true;
    const auto begin = Clock::now();
    for (;;) {
      auto waited = Clock::now() - begin;
      if (waited >= limit || give_up(waited)) return false;
      auto slice = std::min(std::chrono::milliseconds(250), limit - std::chrono::duration_cast<std::chrono::milliseconds>(waited));
      int rc = poll_for(sock_, POLLIN, slice);
      if (rc < 0) return false;
      if (rc > 0) return fill() > 0;
    }
  }

  enum class Head { kComplete, kRefused, kLost };
  // Reads until the buffered bytes hold a whole head; `on_partial` judges
  // the bytes so far and may refuse them.
  Head read_head(Clock::time_point deadline, size_t& head_size,
                 const std::function<bool(std::string_view)>& on_partial) {
    size_t scanned = 0;
    for (;;) {
      std::string_view bytes = pending();
      // A head end may straddle two reads: look again from a little before.
      if (auto end = find_head_end(bytes.substr(scanned > 2 ? scanned - 2 : 0))) {
        head_size = *end + (scanned > 2 ? scanned - 2 : 0);
        return on_partial(bytes.substr(0, head_size)) ? Head::kComplete : Head::kRefused;
      }
      if (!on_partial(bytes)) return Head::kRefused;
      scanned = bytes.size();
      auto left = left_until(deadline);
      if (left.count() <= 0 || poll_for(sock_, POLLIN, left) <= 0) return Head::kLost;
      if (fill() <= 0) return Head::kLost;
    }
  }

  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }

  // Removes the header lines named `name` (lower case) from the head of
  // `head_size` bytes at the front of the pending bytes; answers the new size.
  size_t drop_header(size_t head_size, std::string_view name) {
    size_t at = buffer_.find("\r\n", start_);  // past the request line
    size_t end = start_ + head_size;
    while (at != std::string::npos && at + 2 < end) {
      const size_t line = at + 2;
      const size_t next = buffer_.find("\r\n", line);
      if (next == std::string::npos || next >= end) break;
      const std::string_view text(buffer_.data() + line, next - line);
      const bool named = text.size() > name.size() && text[name.size()] == ':' &&
                         std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                           return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
                         });
      if (named) {
        buffer_.erase(line, next + 2 - line);
        end -= next + 2 - line;
        head_size -= next + 2 - line;
      } else {
        at = next;
      }
    }
    return head_size;
  }

  // After a refusal: stop sending, and read what the peer still sends for a
  // moment, so the answer is not lost to a reset.
  void linger() {
    ::shutdown(sock_, SHUT_WR);
    char sink[16384];
    size_t drained = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (drained < (size_t{4} << 20)) {
      auto left = left_until(deadline);
      if (left.count() <= 0 || poll_for(sock_, POLLIN, left) <= 0) break;
      ssize_t n = ::recv(sock_, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }

 private:
  static constexpr std::chrono::milliseconds kReadTimeout{5000};
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};

  ssize_t taken(ssize_t n) {
    if (n <= 0 || !deadline_) return n;
    consumed_ += static_cast<size_t>(n);
    if (consumed_ >= expected_) {
      deadline_.reset();
      if (auto told = std::exchange(on_body_read_, nullptr)) told();
    }
    return n;
  }

  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t fill() {
    char chunk[16384];
    ssize_t n = receive(chunk, sizeof chunk);
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  void clear() {
    buffer_.clear();
    start_ = 0;
  }

  using AddressFn = int (*)(int, sockaddr*, socklen_t*);
  void address(AddressFn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  std::string buffer_;
  size_t start_ = 0;
  // While a body is read: how much of its request has been, and by when all must be.
  size_t consumed_ = 0, expected_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::function<void()> on_body_read_;
};

// Connections run on the growing pool (a request that waits for a long
// command, or an open event stream, never starves the others) up to the
// cap. At the cap an unauthenticated connection is dropped to make room (a
// few more run while the dropped ones end); when none can be, one more is
// answered and closed right on the accepting thread.
class CappedTaskQueue final : public httplib::TaskQueue {
 public:
  CappedTaskQueue(std::atomic<size_t>& open, size_t cap, std::function<bool()> make_room)
      : open_(open), cap_(cap), make_room_(std::move(make_room)) {}
  void enqueue(std::function<void()> fn) override {
    const size_t before = open_.fetch_add(1);
    if (before >= cap_ && (before >= cap_ + kRoomWhileDropping || !make_room_())) {
      open_.fetch_sub(1);
      refusing_on_accept = true;
      fn();
      refusing_on_accept = false;
      return;
    }
    runtime::post_releasing(std::move(fn), [this] { open_.fetch_sub(1); });
  }
  void shutdown() override {}

 private:
  static constexpr size_t kRoomWhileDropping = 32;
  std::atomic<size_t>& open_;
  size_t cap_;
  std::function<bool()> make_room_;
};

void close_socket(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

GatedServer::GatedServer(GateRules rules, ConnectionLimits limits, std::string extra_headers)
    : rules_(std::move(rules)), limits_(limits), extra_headers_(std::move(extra_headers)) {
  new_task_queue = [this] {
    return new CappedTaskQueue(open_, limits_.max_connections, [this] { return drop_oldest_unauthenticated(); });
  };
  set_payload_max_length(rules_.limits.max_body_bytes);
}

void GatedServer::widen_backlog() {
  socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::listen(listening, 1024);  // listening again only sets the backlog
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (refusing_on_accept) {
    // No thread, no wait: a short answer if the socket takes it at once.
    Refusal busy{503, "Service Unavailable", "too many connections; try again"};
    std::string answer = refusal_response(busy, extra_headers_);
    (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_socket(sock);
    return false;
  }
  ConnectionList::iterator self;
  {
    std::lock_guard lock(connections_mutex_);
    self = connections_.insert(connections_.end(), Connection{sock});
  }
  serve(sock, self);
  {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(self);
  }
  close_socket(sock);
  return true;
}

void GatedServer::set_authenticated(ConnectionList::iterator self, bool authenticated) {
  std::lock_guard lock(connections_mutex_);
  self->authenticated = authenticated;
}

namespace {

// Whether a whole request head waits in the socket, not yet read by its
// thread: on a busy machine the page's new connection can sit so for a while,
// and it is a caller, not a peer that trickles.
bool head_waits_unread(socket_t sock) {
  char bytes[4096];
  const ssize_t n = ::recv(sock, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(bytes, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

bool GatedServer::drop_oldest_unauthenticated() {
  std::lock_guard lock(connections_mutex_);
  for (auto& connection : connections_) {
    if (connection.authenticated || connection.dropped) continue;
    if (head_waits_unread(connection.sock)) continue;
    connection.dropped = true;
    ::shutdown(connection.sock, SHUT_RDWR);
    return true;
  }
  return false;
}

void GatedServer::serve(socket_t sock, ConnectionList::iterator self) {
  BufferedSocketStream stream(sock);
  const auto opened = Clock::now();
  for (size_t served = 0; served < limits_.max_requests_per_connection; ++served) {
    auto give_up = [&](Clock::duration waited) {
      return svr_sock_ == INVALID_SOCKET || (under_pressure() && waited >= limits_.idle_under_pressure);
    };
    // A new connection must send its first head soon; a kept-alive one may
    // wait longer for its next.
    const auto wait = served == 0 ? limits_.head_timeout : limits_.keep_alive_timeout;
    if (!stream.wait_for_request(wait, give_up)) return;

    std::optional<Refusal> refusal;
    size_t head_size = 0;
    size_t body_size = 0;
    bool with_token = false;
    auto judge_partial = [&](std::string_view bytes) {
      refusal = check_partial_head(bytes, rules_.limits);
      return !refusal;
    };
    const auto head_deadline = (served == 0 ? opened : Clock::now()) + limits_.head_timeout;
    auto head = stream.read_head(head_deadline, head_size, judge_partial);
    if (head == BufferedSocketStream::Head::kLost) return;
    if (head == BufferedSocketStream::Head::kComplete) {
      auto parsed = parse_request_head(stream.pending().substr(0, head_size), rules_.limits);
      refusal = parsed.refusal ? parsed.refusal : judge_request(*parsed.head, rules_);
      if (!refusal) {
        with_token = carries_token(*parsed.head, rules_);
        // The gate has checked the one Content-Length there may be.
        if (auto length = parsed.head->header("Content-Length")) body_size = std::stoull(std::string(*length));
      }
    }
    if (refusal) {
      std::string answer = refusal_response(*refusal, extra_headers_);
      stream.write(answer.data(), answer.size());
      stream.linger();
      return;
    }
    // Replies are never compressed: on loopback, compressing costs far more
    // time than the bytes it saves (a large result would take seconds).
    head_size = stream.drop_header(head_size, "accept-encoding");
    if (body_size == 0) {
      set_authenticated(self, with_token);
    } else {
      // A body counts as a caller's only once it has arrived: one trickled in
      // keeps no slot from the page's calls, and has a time of its own to arrive.
      set_authenticated(self, false);
      const auto allowed = limits_.body_time + std::chrono::milliseconds(body_size / limits_.body_bytes_per_ms);
      stream.expect_body(head_size, body_size, Clock::now() + allowed,
                         [this, self, with_token] { set_authenticated(self, with_token); });
    }
    bool closed = false;
    bool last = served + 1 == limits_.max_requests_per_connection;
    if (!process_request(stream, last, closed, nullptr) || closed) return;
    set_authenticated(self, false);
  }
}

}  // namespace kavrin::http_transport
