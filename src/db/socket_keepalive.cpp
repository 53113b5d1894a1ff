/*
 * Sets the keepalive options of a socket from kKeepalive. With those times a silent peer is given
 * up roughly 15 + 3 * 5 = 30 seconds after the last traffic.
 */
#include "db/socket_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kavrin::db {

Status enable_keepalive(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepalive.idle.count());
  const int interval = static_cast<int>(kKeepalive.interval.count());
  const int count = kKeepalive.count;
  // The chain stops at the first call that fails, so errno still belongs to it when the message is
  // built.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return make_error(fmt::format("cannot turn on TCP keepalive: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace kavrin::db
