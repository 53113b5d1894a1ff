#pragma once
// Large replies over loopback HTTP. WebKit reads a stream of the app's own
// scheme on the window's main loop, in small blocks and above its redraws,
// so a large reply read that way keeps the window from drawing until its
// end. A reply read over HTTP goes through WebKit's network process instead,
// straight to the page's reply worker, and the window draws while it comes.
//
// Only a page of the app can read one: the server listens on 127.0.0.1, each
// reply has a one-time path of 128 random bits that only the asking page is
// told, it is dropped when unread for a minute, and a request must name this
// server as its Host and the app's origin as its Origin.

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/desktop/reply_streams.hpp"

namespace kavrin::shell {

class ReplyServer {
 public:
  // Listens on a free port of 127.0.0.1 and serves `streams`, which must
  // outlive it, on threads of its own for the rest of the process.
  static Result<std::unique_ptr<ReplyServer>> start(ReplyStreams& streams);
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  // "http://127.0.0.1:PORT": what the pages' policy lets them connect to.
  const std::string& origin() const { return origin_; }
  // The address of a reply path that `streams` answered.
  std::string address(std::string_view path) const { return origin_ + std::string(path); }

 private:
  ReplyServer(ReplyStreams& streams, int listener, int port);
  void accept_loop();
  void serve(int connection);

  ReplyStreams& streams_;
  int listener_;
  std::string host_;
  std::string origin_;
  // The connections that have not yet sent their heads, oldest first; at
  // the cap the oldest is dropped for a new one, so a flood of idle
  // connections cannot keep a page from its reply. A socket is closed only
  // after it has left the list, so a drop never reaches a number the system
  // has given again.
  struct Waiting {
    int fd;
    bool dropped = false;
  };
  using ConnectionList = std::list<Waiting>;
  std::mutex waiting_mutex_;
  ConnectionList waiting_;
};

}  // namespace kavrin::shell
