/*
 * Walks the process's open descriptors and asks the kernel for the keepalive options of the
 * matching sockets. It takes no handle from the caller, so it also finds sockets that a library
 * opened and keeps to itself. The result is a snapshot, so the connection must still be open
 * during the call.
 */
#include "support/socket_probe.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kavrin::testing {

std::vector<SocketKeepalive> keepalive_of_sockets_to(uint16_t port) {
  std::vector<SocketKeepalive> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // atoi turns "." and ".." into 0, which would pass for standard input; the directory's own
    // descriptor is no candidate either.
    if (entry->d_name[0] == '.' || fd == own) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Listening and unconnected sockets have no peer and drop out here, as do IPv6 ones.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    SocketKeepalive k;
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size) == 0) k.on = value != 0;
    // getsockopt overwrites size with the length it wrote, so it is reset before each call. An
    // option that cannot be read keeps its default of 0.
    size = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size) == 0) k.idle_seconds = value;
    size = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &size) == 0) k.interval_seconds = value;
    size = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &size) == 0) k.count = value;
    found.push_back(k);
  }
  ::closedir(dir);
  return found;
}

}  // namespace kavrin::testing
