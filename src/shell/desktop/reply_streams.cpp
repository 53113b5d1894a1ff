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

// The reply as WebKit reads it: the socket's bytes, read at a priority below
// the window's redraws. WebKit reads a custom scheme's stream in small blocks
// on the main loop; at the default priority a reply whose bytes are always
// ready keeps every redraw waiting until its last byte.
struct KavrinReplyStream {
  GInputStream parent;
  GInputStream* inner;
  gint64 reading_since;  // monotonic µs; 0 before the first read
};
struct KavrinReplyStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(KavrinReplyStream, kavrin_reply_stream, G_TYPE_INPUT_STREAM)

static constexpr int kReplyReadPriority = G_PRIORITY_DEFAULT_IDLE;

static gssize kavrin_reply_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                       GError** error) {
  return g_input_stream_read(reinterpret_cast<KavrinReplyStream*>(stream)->inner, buffer, count, cancellable, error);
}

// Each 8 KB block WebKit reads becomes a message to the page's process; an
// unbroken run of them leaves the page no frame to draw in until the reply
// ends. Reading in short spells with pauses as long between them keeps it
// drawing, and the page reads the rows faster too.
static constexpr gint64 kReplyReadSpellUs = 32'000;
static constexpr guint kReplyReadPauseMs = 32;

static void kavrin_reply_stream_read_inner(GTask* task, void* buffer, gsize count) {
  auto* self = static_cast<KavrinReplyStream*>(g_task_get_source_object(task));
  g_input_stream_read_async(
      self->inner, buffer, count, kReplyReadPriority, g_task_get_cancellable(task),
      [](GObject* inner, GAsyncResult* result, gpointer task_data) {
        auto* done = static_cast<GTask*>(task_data);
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(inner), result, &error);
        if (error != nullptr) g_task_return_error(done, error);
        else g_task_return_int(done, n);
        g_object_unref(done);
      },
      task);
}

static void kavrin_reply_stream_read_async(GInputStream* stream, void* buffer, gsize count, int /*priority*/,
                                           GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  auto* self = reinterpret_cast<KavrinReplyStream*>(stream);
  gint64 now = g_get_monotonic_time();
  if (self->reading_since == 0) self->reading_since = now;
  if (now - self->reading_since < kReplyReadSpellUs) {
    kavrin_reply_stream_read_inner(task, buffer, count);
    return;
  }
  self->reading_since = 0;
  struct Later {
    GTask* task;
    void* buffer;
    gsize count;
  };
  g_timeout_add_full(
      kReplyReadPriority, kReplyReadPauseMs,
      [](gpointer p) -> gboolean {
        auto* later = static_cast<Later*>(p);
        kavrin_reply_stream_read_inner(later->task, later->buffer, later->count);
        delete later;
        return G_SOURCE_REMOVE;
      },
      new Later{task, buffer, count}, nullptr);
}

static gssize kavrin_reply_stream_read_finish(GInputStream* /*stream*/, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

static gboolean kavrin_reply_stream_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  GInputStream* inner = reinterpret_cast<KavrinReplyStream*>(stream)->inner;
  return inner == nullptr || g_input_stream_close(inner, cancellable, error);
}

static void kavrin_reply_stream_dispose(GObject* object) {
  // The parent closes an open stream, through the socket still held here.
  G_OBJECT_CLASS(kavrin_reply_stream_parent_class)->dispose(object);
  g_clear_object(&reinterpret_cast<KavrinReplyStream*>(object)->inner);
}

static void kavrin_reply_stream_class_init(KavrinReplyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = kavrin_reply_stream_dispose;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = kavrin_reply_stream_read;
  stream->read_async = kavrin_reply_stream_read_async;
  stream->read_finish = kavrin_reply_stream_read_finish;
  stream->close_fn = kavrin_reply_stream_close;
}

static void kavrin_reply_stream_init(KavrinReplyStream* self) {
  self->inner = nullptr;
  self->reading_since = 0;
}

namespace kavrin::shell {
namespace {

// Takes the socket; reads of it yield to redraws.
GInputStream* yielding_reply_stream(int fd) {
  auto* stream = static_cast<KavrinReplyStream*>(g_object_new(kavrin_reply_stream_get_type(), nullptr));
  stream->inner = g_unix_input_stream_new(fd, TRUE);
  return G_INPUT_STREAM(stream);
}

// A reply that no page came to read within this time is dropped.
constexpr auto kUnreadLifetime = std::chrono::seconds(60);
constexpr size_t kPieceBytes = size_t{256} << 10;

// Whole writes to a socket; false once the reader has gone.
bool send_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void finish_with_error(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

Result<std::string> ReplyStreams::add(commands::Reply reply) {
  KAVRIN_TRY(name, random_hex(16));
  std::string path = std::string(kReplyStreamPath) + name;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return now - entry.second.since > kUnreadLifetime; });
  kept_.insert_or_assign(path, Kept{std::move(reply), now});
  return path;
}

std::optional<commands::Reply> ReplyStreams::take(std::string_view path) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(path);
  if (it == kept_.end()) return std::nullopt;
  commands::Reply reply = std::move(it->second.reply);
  kept_.erase(it);
  return reply;
}

void answer_reply_stream(WebKitURISchemeRequest* request, ReplyStreams& streams, std::string_view path) {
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
  std::thread([reply = std::move(*reply), fd = fds[1]] {
    reply.stream_answer([&](std::string_view piece) { return send_all(fd, piece); }, kPieceBytes);
    ::close(fd);
  }).detach();

  GInputStream* stream = yielding_reply_stream(fds[0]);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : webview::kPageHeaders) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  soup_message_headers_replace(headers, "Content-Type", "application/json");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace kavrin::shell
