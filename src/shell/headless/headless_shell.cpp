#include "shell/headless/headless_shell.hpp"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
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

// One page's event stream: events queue here in emission order.
struct EventStream {
  std::string window;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
};

class StreamSet {
 public:
  std::shared_ptr<EventStream> open(std::string window) {
    auto stream = std::make_shared<EventStream>();
    stream->window = std::move(window);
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
    std::string frame = "data: {\"event\":";
    append_json_string(frame, event.name);
    frame += ",\"payload\":";
    JsonWriter writer;
    writer.value(event.payload);
    frame += writer.str();
    frame += "}\n\n";
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_) {
      if (event.target && *event.target != stream->window) continue;
      {
        std::lock_guard stream_lock(stream->mutex);
        stream->queue.push_back(frame);
      }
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
    if (live_streams_.count(spec.label) != 0 || pending_windows_.count(spec.label) != 0) {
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
  std::vector<std::string> labels;
  for (const auto& [label, ids] : live_streams_) labels.push_back(label);
  for (const auto& [label, when] : pending_windows_) {
    if (live_streams_.count(label) == 0) labels.push_back(label);
  }
  return labels;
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
  GatedServer server(GateRules{}, ConnectionLimits{}, security_headers_text());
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
    // Registered now, so no event emitted after this request is missed.
    auto stream = streams->open(window);
    uint64_t stream_id = stream_opened(window);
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
          std::deque<std::string> frames;
          {
            std::unique_lock lock(stream->mutex);
            stream->ready.wait_for(lock, kKeepAliveInterval, [&] { return !stream->queue.empty(); });
            frames.swap(stream->queue);
          }
          if (frames.empty()) {
            constexpr std::string_view ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          for (const auto& frame : frames) {
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [this, streams, stream, stream_id](bool) {
          streams->close(stream);
          stream_closed(stream->window, stream_id);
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
