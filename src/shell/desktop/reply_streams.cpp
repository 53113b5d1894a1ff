/*
 * Keeps finished replies under random one-time paths and writes them out to a page in pieces.
 * ReplyStreams::add stores a reply in a map under a mutex and hands back its path; take removes it
 * again, so a second read of that path finds nothing. answer_reply_stream serves a scheme request
 * by taking the reply and opening a socket pair: a detached thread writes to one end while WebKit
 * reads the other.
 */
#include "shell/desktop/reply_streams.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/runtime/random_hex.hpp"
#include "platform/webview/page_policy.hpp"
#include "shell/headless/request_gate.hpp"

namespace kavrin::shell {
namespace {

// A reply that no page came to read within this time is dropped.
constexpr auto kUnreadLifetime = std::chrono::seconds(60);

void finish_with_error(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// Loops because one send may accept only part of the bytes. MSG_NOSIGNAL turns a vanished reader
// into an error return; without it the SIGPIPE would by default end the process.
bool send_all(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> ReplyStreams::add(commands::Reply reply, commands::Reply::Form form) {
  if (!reply.answers_in(form)) form = commands::Reply::Form::Json;
  KAVRIN_TRY(name, random_hex(16));
  std::string path = std::string(kReplyStreamPath) + name;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // No timer runs: old replies are swept out when the next one is added, so take has to check the
  // age for itself.
  std::erase_if(kept_, [&](const auto& entry) { return now - entry.second.since > kUnreadLifetime; });
  kept_.insert_or_assign(path, Kept{KeptReply{std::move(reply), form}, now});
  return path;
}

std::optional<KeptReply> ReplyStreams::take(std::string_view path) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Every path is compared whole, so the time taken tells nothing of how
  // much of a wrong path was right.
  auto found = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (http_transport::equal_in_constant_time(it->first, path)) found = it;
  }
  if (found == kept_.end()) return std::nullopt;
  bool fresh = now - found->second.since <= kUnreadLifetime;
  KeptReply kept = std::move(found->second.kept);
  kept_.erase(found);
  if (!fresh) return std::nullopt;
  return kept;
}

void answer_reply_stream(WebKitURISchemeRequest* request, ReplyStreams& streams, std::string_view path,
                         const std::string& policy) {
  auto reply = streams.take(path);
  if (!reply) {
    finish_with_error(request, "no such reply");
    return;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    finish_with_error(request, "could not open a stream for the reply");
    return;
  }
  // The writer blocks while WebKit has not read what it wrote, so the text is
  // never held whole; it stops when the page goes away.
  const std::string type(reply->content_type());
  // The thread owns the reply and fds[1], since it outlives this call. Closing that end is what
  // tells WebKit the body is over.
  std::thread([kept = std::move(*reply), fd = fds[1]] {
    kept.reply.stream_answer([&](std::string_view piece) { return send_all(fd, piece); }, kReplyPieceBytes,
                             kept.form);
    ::close(fd);
  }).detach();

  // TRUE gives fds[0] to the stream, which closes it; a writer still sending then fails and its
  // thread ends.
  GInputStream* stream = g_unix_input_stream_new(fds[0], TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : webview::kPageHeaders) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  // Replacing, not appending, lets these values override any of the same name from kPageHeaders
  // instead of standing beside them.
  soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace kavrin::shell
