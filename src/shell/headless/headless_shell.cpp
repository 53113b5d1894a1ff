#include "shell/headless/headless_shell.hpp"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>

#include <fmt/format.h>

#include "app/app_identity.hpp"
#include "models/json_text.hpp"
#include "models/row_frames.hpp"
#include "platform/assets/asset_table.hpp"
#include "platform/credentials/in_memory_credential_store.hpp"
#include "platform/runtime/random_hex.hpp"
#include "platform/webview/page_policy.hpp"
#include "shell/headless/gated_server.hpp"
#include "shell/headless/request_gate.hpp"

namespace kavrin::http_transport {
namespace {

constexpr std::string_view kTokenHeader = "X-Kavrin-Token";
constexpr std::string_view kWindowHeader = "X-Kavrin-Window";
// Sent to the page that asked for a window; its bridge opens it.
constexpr std::string_view kOpenWindowEvent = "kavrin://open-window";
constexpr auto kPendingWindowLifetime = std::chrono::seconds(10);
// A window of a shared stream says it is open every 2 s; one silent longer than this has gone.
constexpr auto kPresenceLifetime = std::chrono::seconds(6);
// Also how soon a closed page's stream is noticed and its label freed.
constexpr auto kKeepAliveInterval = std::chrono::seconds(2);

// The size of the pieces a streamed reply is written in.
constexpr size_t kReplyPiece = size_t{256} << 10;

std::string reply_body(const commands::Reply& reply) {
  std::string body;
  if (reply.ok()) {
    body = "{\"ok\":";
    body += reply.value();
  } else {
    body = "{\"err\":";
    append_json_string(body, reply.error());
  }
  body += '}';
  return body;
}

// Events whose every emission carries the whole state (an import's counts and
// log so far): a queued one that a newer one of its name supersedes is dropped.
bool superseded_by_next(std::string_view event) { return event == "import-progress"; }

// A bound the tests set lower through the environment; `fallback` when unset.
size_t bound_from_environment(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0' && n > 0 ? static_cast<size_t>(n) : fallback;
}

// How far a stream may fall behind before it is dropped (its page opens it again).
size_t queued_bytes_limit() {
  static const size_t limit = bound_from_environment("KAVRIN_EVENT_QUEUE_BYTES", size_t{8} << 20);
  return limit;
}

struct EventFrame {
  std::string name;
  std::shared_ptr<const std::string> text;  // shared by every stream it goes to
};

// One page's event stream: events queue here in emission order, bounded in
// bytes so a page that stops reading costs no more than the bound.
struct EventStream {
  std::string window;
  // A browser's one stream for all its windows: every event, each naming the
  // window it is for, when it is for one.
  bool shared = false;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<EventFrame> queue;
  size_t queued_bytes = 0;
  bool fell_behind = false;  // dropped: the stream ends

  void push(const EventFrame& frame) {
    std::lock_guard lock(mutex);
    if (fell_behind) return;
    if (superseded_by_next(frame.name)) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->name == frame.name) {
          queued_bytes -= it->text->size();
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    }
    queue.push_back(frame);
    queued_bytes += frame.text->size();
    if (queued_bytes > queued_bytes_limit()) {
      fell_behind = true;
      queue.clear();
      queued_bytes = 0;
    }
  }
};

void frame_target(std::string& text, const app::Event& event) {
  if (!event.target) return;
  text += ",\"target\":";
  append_json_string(text, *event.target);
}

class StreamSet {
 public:
  std::shared_ptr<EventStream> open(std::string window, bool shared) {
    auto stream = std::make_shared<EventStream>();
    stream->window = std::move(window);
    stream->shared = shared;
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
  }
  void close(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(mutex_);
    streams_.remove(stream);
  }
  // Called under the event bus's lock, so every stream gets the bus's order.
  void deliver(const app::Event& event) {
    std::string text = "data: {\"event\":";
    append_json_string(text, event.name);
    frame_target(text, event);
    text += ",\"payload\":";
    JsonWriter writer;
    writer.value(event.payload);
    text += writer.str();
    text += "}\n\n";
    const EventFrame frame{event.name, std::make_shared<const std::string>(std::move(text))};
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_) {
      if (!stream->shared && event.target && *event.target != stream->window) continue;
      stream->push(frame);
      stream->ready.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<EventStream>> streams_;
};

// The page headers as header lines, for the answers the gate writes itself.
std::string security_headers_text() {
  std::string text;
  for (const auto& [name, value] : webview::kPageHeaders) text += fmt::format("{}: {}\r\n", name, value);
  return text;
}

}  // namespace

Result<std::string> random_token() {
  auto token = random_hex(32);
  if (!token.ok()) return make_error("Could not read random bytes for the transport's token");
  return token;
}

HeadlessShell::HeadlessShell(HeadlessOptions options) : options_(options) {}
HeadlessShell::~HeadlessShell() = default;

Status HeadlessShell::create_window(const app::WindowSpec& spec) {
  {
    std::lock_guard lock(windows_mutex_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(pending_windows_, [&](const auto& p) { return now - p.second > kPendingWindowLifetime; });
    std::erase_if(present_windows_, [&](const auto& p) { return now - p.second.when > kPresenceLifetime; });
    if (live_streams_.count(spec.label) != 0 || pending_windows_.count(spec.label) != 0 ||
        present_windows_.count(spec.label) != 0) {
      return make_error(fmt::format("a window with label `{}` already exists", spec.label));
    }
    pending_windows_[spec.label] = now;
  }
  // A browser page cannot be made from here: the page that asked opens it,
  // as window.open(url, label), so the new page knows its label by its name.
  if (app_ != nullptr) {
    std::string opener = spec.opener.empty() ? std::string(app::kMainWindowLabel) : spec.opener;
    app_->emit_to(std::move(opener), std::string(kOpenWindowEvent),
                  Json{{"label", spec.label},
                       {"url", spec.url},
                       {"title", spec.title},
                       {"width", spec.width},
                       {"height", spec.height},
                       {"resizable", spec.resizable}});
  }
  return {};
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::set<std::string> labels;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [label, ids] : live_streams_) labels.insert(label);
  for (const auto& [label, presence] : present_windows_) {
    if (now - presence.when <= kPresenceLifetime) labels.insert(label);
  }
  for (const auto& [label, when] : pending_windows_) labels.insert(label);
  return {labels.begin(), labels.end()};
}

void HeadlessShell::window_present(const std::string& label, const std::string& page, bool open) {
  constexpr auto kGoneRemembered = std::chrono::seconds(60);
  std::lock_guard lock(windows_mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(gone_pages_, [&](const auto& p) { return now - p.second > kGoneRemembered; });
  if (!open) {
    gone_pages_[page] = now;
    if (auto it = present_windows_.find(label); it != present_windows_.end() && it->second.page == page) {
      present_windows_.erase(it);
    }
    return;
  }
  // An "open" sent before the page went may arrive after its "closed".
  if (gone_pages_.count(page) != 0) return;
  present_windows_[label] = Presence{now, page};
  pending_windows_.erase(label);
}

uint64_t HeadlessShell::stream_opened(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  uint64_t id = next_stream_id_++;
  live_streams_[label].insert(id);
  pending_windows_.erase(label);
  return id;
}

void HeadlessShell::stream_closed(const std::string& label, uint64_t id) {
  std::lock_guard lock(windows_mutex_);
  auto it = live_streams_.find(label);
  if (it == live_streams_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) live_streams_.erase(it);
}

commands::Reply HeadlessShell::call(std::string_view operation, const Json& args, std::string_view window) {
  if (auto reply = common_.call(operation, args)) return std::move(*reply);
  if (operation == "plugin:window|set_focus") return std::string("null");
  if (operation == "plugin:window|close") {
    // The page closes itself next; its label is free from now on.
    std::string label = app::label_argument(app::shell_argument(args, "label"));
    if (label.empty()) label = std::string(window);
    std::lock_guard lock(windows_mutex_);
    live_streams_.erase(label);
    pending_windows_.erase(label);
    present_windows_.erase(label);
    return std::string("null");
  }
  if (operation == "plugin:window|get_all_windows") {
    Json labels = Json::array();
    for (auto& label : window_labels()) labels.push_back(label);
    return labels.dump();
  }
  if (operation == "plugin:webview|create_webview_window") {
    KAVRIN_TRY(spec, app::window_spec_from_options(app::shell_argument(args, "options")));
    spec.opener = std::string(window);
    KAVRIN_CHECK(create_window(spec));
    return std::string("null");
  }
  return make_error(fmt::format("{} is not available in the headless shell", operation));
}

std::shared_ptr<CredentialStore> HeadlessShell::credential_store() {
  return std::make_shared<InMemoryCredentialStore>();
}

Status HeadlessShell::run(const app::GeneratedContext& context, app::ShellCallbacks callbacks) {
  app_ = &callbacks.app;
  common_.attach(callbacks.app);
  KAVRIN_TRY(token, random_token());
  const app::AppHandle& app = callbacks.app;
  app::IpcBridge bridge(callbacks.dispatcher, *this);
  auto streams = std::make_shared<StreamSet>();
  app.events().subscribe([streams](const app::Event& event) { streams->deliver(event); });

  // The gate's rules need the port, known once bound.
  ConnectionLimits limits;
  limits.body_time = std::chrono::milliseconds(bound_from_environment("KAVRIN_BODY_TIME_MS", limits.body_time.count()));
  GatedServer server(GateRules{}, limits, security_headers_text());
  httplib::Headers page_headers;
  for (const auto& [name, value] : webview::kPageHeaders) page_headers.emplace(name, value);
  server.set_default_headers(page_headers);

  int port = options_.port == 0 ? server.bind_to_any_port("127.0.0.1") : options_.port;
  if (port <= 0 || (options_.port != 0 && !server.bind_to_port("127.0.0.1", options_.port))) {
    return make_error(fmt::format("could not listen on 127.0.0.1:{}", options_.port));
  }
  server.widen_backlog();
  // Host, Origin, the token of a command and the body's size are judged on
  // the request's head, before its body is read.
  GateRules rules;
  rules.hosts = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
  rules.origins = {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port)};
  rules.token = token;
  rules.token_header = kTokenHeader;
  server.set_rules(std::move(rules));

  server.Post(R"(/ipc/(.+))", [&bridge, token](const httplib::Request& req, httplib::Response& res) {
    if (!equal_in_constant_time(req.get_header_value(std::string(kTokenHeader)), token)) {
      res.status = 403;
      res.set_content("{\"err\":\"missing or wrong token\"}", "application/json");
      return;
    }
    std::string name = req.matches[1];
    if (name.find('%') != std::string::npos) name = assets::percent_decode_lossy(name);
    std::string window = req.has_header(std::string(kWindowHeader))
                             ? req.get_header_value(std::string(kWindowHeader))
                             : std::string(app::kMainWindowLabel);
    bool bytes = req.get_header_value("Content-Type").starts_with("application/octet-stream");
    Json args = Json::object();
    if (!bytes && !req.body.empty()) {
      auto parsed = parse_json(req.body);
      if (!parsed.ok()) {
        res.set_content(reply_body(make_error(fmt::format("invalid JSON arguments: {}", parsed.error()))),
                        "application/json");
        return;
      }
      args = std::move(parsed).value();
    }
    auto reply = std::make_shared<commands::Reply>(
        bridge.call(std::move(name), std::move(args), std::move(window), true, bytes));
    if (!reply->ok() || !reply->is_deferred()) {
      res.set_content(reply_body(*reply), "application/json");
      return;
    }
    // The app's page asks for a result set's rows as frames; every other
    // reader gets the JSON.
    auto form = req.get_header_value("Accept").find(kRowFramesType) != std::string::npos
                    ? commands::Reply::Form::RowFrames
                                                                 : commands::Reply::Form::Json;
    if (!reply->answers_in(form)) form = commands::Reply::Form::Json;
    std::string type(form == commands::Reply::Form::RowFrames ? kRowFramesType : "application/json");
    // A result's rows go out as they are written, a piece at a time, while
    // its statement still reads them: the body is never held whole.
    res.set_chunked_content_provider(type, [reply, form](size_t, httplib::DataSink& sink) {
      bool open = true;
      reply->stream_answer(
          [&](std::string_view piece) { return open = sink.write(piece.data(), piece.size()); }, kReplyPiece,
          form);
      if (!open) return false;
      sink.done();
      return true;
    });
  });

  server.Get("/events", [this, streams, token](const httplib::Request& req, httplib::Response& res) {
    if (!equal_in_constant_time(req.get_header_value(std::string(kTokenHeader)), token)) {
      res.status = 403;
      res.set_content("{\"err\":\"missing or wrong token\"}", "application/json");
      return;
    }
    std::string window =
        req.has_param("window") ? req.get_param_value("window") : std::string(app::kMainWindowLabel);
    if (req.has_param("presence")) {
      window_present(window, req.get_param_value("page"), req.get_param_value("presence") == "open");
      res.status = 204;
      return;
    }
    const bool shared = req.has_param("shared");
    // Registered now, so no event emitted after this request is missed.
    auto stream = streams->open(window, shared);
    // A shared stream stands for no window: its windows say themselves that they are open.
    uint64_t stream_id = shared ? 0 : stream_opened(window);
    res.set_header("Cache-Control", "no-cache");
    bool greeted = false;
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, greeted](size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            greeted = true;
            constexpr std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::deque<EventFrame> frames;
          {
            std::unique_lock lock(stream->mutex);
            stream->ready.wait_for(lock, kKeepAliveInterval,
                                   [&] { return !stream->queue.empty() || stream->fell_behind; });
            // Too far behind: the stream ends, and its page opens a new one.
            if (stream->fell_behind) return false;
            frames.swap(stream->queue);
            stream->queued_bytes = 0;
          }
          if (frames.empty()) {
            constexpr std::string_view ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          for (const auto& frame : frames) {
            if (!sink.write(frame.text->data(), frame.text->size())) return false;
          }
          return true;
        },
        [this, streams, stream, stream_id](bool) {
          streams->close(stream);
          if (stream_id != 0) stream_closed(stream->window, stream_id);
        });
  });

  const assets::AssetTable* table = context.assets;
  server.Get(R"(/.*)", [table](const httplib::Request& req, httplib::Response& res) {
    // The entry address carries the token: the page takes it from there,
    // keeps it in its own memory and removes it from the address bar. It is
    // never set as a cookie, which every other server on 127.0.0.1 would be
    // sent (cookies ignore ports).
    // The raw path: the table's lookup does the one percent-decoding.
    std::string path = req.target.substr(0, req.target.find('?'));
    auto asset = table != nullptr ? table->lookup(path) : std::nullopt;
    if (!asset) {
      res.status = 500;
      res.set_content("the embedded front end has no entry page", "text/plain");
      return;
    }
    if (asset->path == "/index.html") res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(asset->bytes), asset->content_type);
  });

  std::printf("KAVRIN_URL=http://127.0.0.1:%d/?token=%s\n", port, token.c_str());
  std::printf("Saved passwords are kept in this process's memory only and are gone when it ends.\n");
  std::fflush(stdout);

  KAVRIN_CHECK(callbacks.setup());
  if (!server.listen_after_bind()) return make_error("the loopback transport stopped");
  return {};
}

}  // namespace kavrin::http_transport
