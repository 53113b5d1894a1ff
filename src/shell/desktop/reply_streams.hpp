#pragma once
// Large replies for the desktop pages. A page's message can only be answered
// with one string, which would be the whole result on the page's main
// thread; instead the answer names a one-time reply path, and the page reads
// the text as a stream while a thread of ours writes it: from the loopback
// server of replies (reply_server.hpp), or from the app's scheme.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/reply.hpp"

namespace kavrin::shell {

// The path prefix under the app's origin that reply streams are read from.
inline constexpr std::string_view kReplyStreamPath = "/__reply/";
// How much of a reply is written to its reader at a time.
inline constexpr size_t kReplyPieceBytes = size_t{256} << 10;

// Whole writes to a socket (send flags such as MSG_MORE added); false once
// the reader has gone.
bool send_all(int fd, std::string_view bytes, int flags = 0);

// A reply kept for its reader, and the form it is to be written in.
struct KeptReply {
  commands::Reply reply;
  commands::Reply::Form form = commands::Reply::Form::Json;
  std::string_view content_type() const {
    return form == commands::Reply::Form::RowFrames ? kRowFramesType : std::string_view("application/json");
  }
};

class ReplyStreams {
 public:
  // Keeps `reply` (ok and not yet written) and answers the path to read it
  // from, once. From any thread. A form the reply cannot take is JSON.
  Result<std::string> add(commands::Reply reply, commands::Reply::Form form = commands::Reply::Form::Json);
  // The reply kept for `path`, taken out; none for an unknown or used path.
  std::optional<KeptReply> take(std::string_view path);

 private:
  struct Kept {
    KeptReply kept;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
};

// Answers a scheme request for a reply path: {"ok": text} written by a
// thread of ours into a socket that WebKit reads at its own pace. For when
// the loopback server of replies (reply_server.hpp) could not start.
void answer_reply_stream(WebKitURISchemeRequest* request, ReplyStreams& streams, std::string_view path,
                         const std::string& policy);

}  // namespace kavrin::shell
