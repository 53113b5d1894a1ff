/*
 * Runs the GTK application and joins its windows to the core. Start-up initialises GTK, makes the
 * main-thread queue and the bridge, and subscribes to events; once GTK activates, it sets up the
 * web context and the main window before calling the setup callback. A page's message is parsed
 * and passed to the bridge, and the answer returns through the queue. Events take the same queue
 * and are run in the windows they target. The window map belongs to the main thread, while a
 * separate locked set of labels serves other threads.
 */
#include "shell/desktop/desktop_shell.hpp"

#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/app_identity.hpp"
#include "models/json_text.hpp"
#include "models/json_writer.hpp"
#include "platform/fs/xdg_dirs.hpp"
#include "shell/desktop/app_scheme.hpp"
#include "shell/desktop/file_dialogs.hpp"
#include "shell/desktop/page_message.hpp"
#include "platform/webview/app_origin.hpp"

namespace kavrin::shell {
namespace {

#ifdef NDEBUG
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

constexpr int kWindowIconSize = 32;

// The thread running the main loop owns the default context, so this is true inside that loop's
// callbacks and false on workers.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Local storage and the other site data persist between runs, in the
// per-user data folder; every window shares them (one origin).
WebKitWebContext* make_web_context() {
  std::string data_dir;
  // Without a data folder the directory is passed as null, and WebKit uses its own default
  // location.
  if (auto dir = files::user_data_dir(); dir.ok()) data_dir = (dir.value() / files::kAppIdentifier).string();
  std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / files::kAppIdentifier).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.c_str(), nullptr);
  // The pages load nothing from outside the app, and their large replies come
  // from loopback: a proxy of the system would only see (and lose) those.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Every page comes from memory: no need for the browser's page caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// The logo of the front end, scaled to the window icon's size.
void set_window_icon(const assets::AssetTable* table) {
  if (table == nullptr) return;
  auto png = table->read("/app-icon.png");
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The image is complete only after a successful close, so the pixbuf is fetched afterwards. The
  // loader owns it, which is why it is scaled before the loader is released.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, kWindowIconSize, kWindowIconSize, GDK_INTERP_BILINEAR);
      if (icon != nullptr) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
      }
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

std::string payload_text(const Json& payload) {
  JsonWriter writer;
  writer.value(payload);
  return writer.str();
}

// State shared between run and the activate handler. It can live on run's stack because run does
// not return before the loop has ended, and it reads the result afterwards.
struct Activation {
  DesktopShell* shell;
  const app::GeneratedContext* context;
  std::function<Status()> setup;
  std::function<Status()> open_main_window;
  Status result;
  bool activated = false;
};

}  // namespace

DesktopShell::DesktopShell(DesktopOptions options) : options_(options) {}

DesktopShell::~DesktopShell() = default;

Status DesktopShell::run(const app::GeneratedContext& context, app::ShellCallbacks callbacks) {
  app_ = &callbacks.app;
  common_.attach(callbacks.app);
  if (!gtk_init_check(nullptr, nullptr)) return make_error("could not open the display");

  // Must exist before the event subscription below, whose handler posts to it.
  queue_ = std::make_unique<webview::MainThreadQueue>(g_main_context_default());
  bridge_ = std::make_unique<app::IpcBridge>(callbacks.dispatcher, *this);
  // Called under the bus's lock, so the queue gets the events in the bus's order.
  app_->events().subscribe([this](const app::Event& event) { queue_->post([this, event] { deliver_event(event); }); });

  std::string identifier(context.config.identifier);
  // Several instances may run side by side, and no session bus is needed.
  application_ = gtk_application_new(identifier.c_str(), G_APPLICATION_NON_UNIQUE);

  Activation activation{this, &context, callbacks.setup, {}, {}, false};
  activation.open_main_window = [this, &context] {
    web_context_ = make_web_context();
    // The server starts before the scheme is registered, because its origin goes into the policy
    // sent with the pages. A failed start is not fatal: the origin stays empty and replies are
    // read through the scheme.
    if (auto server = ReplyServer::start(reply_streams_); server.ok()) {
      reply_server_ = std::move(server).value();
    } else {
      spdlog::warn("Large results are read through the app's scheme: {}", server.error());
    }
    register_app_scheme(web_context_, context.assets, &reply_streams_,
                        reply_server_ ? std::string_view(reply_server_->origin()) : std::string_view());
    set_window_icon(context.assets);
    const app::MainWindowConfig& main = context.config.main_window;
    // Set before the window is created, since create_window_here compares each label with it to
    // decide which window gets the automation option.
    main_label_ = main.label;
    if (options_.automation) {
      // Kept in a member because the automation code stores its address. The window is looked up
      // at each call, so a main window that has gone gives null and not a stale pointer.
      automation_view_ = [this]() -> WebKitWebView* {
        WebWindow* window = find(main_label_);
        return window != nullptr ? window->web_view() : nullptr;
      };
      allow_automation(web_context_, context.config, &automation_view_);
    }
    app::WindowSpec spec{main.label, "/", main.title, main.width, main.height, main.centered};
    return create_window_here(spec);
  };
  g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication* application, gpointer data) {
                     auto* a = static_cast<Activation*>(data);
                     // GApplication can emit activate more than once; the start-up must run only
                     // the first time.
                     if (a->activated) return;
                     a->activated = true;
                     // The main window exists before start-up registers anything.
                     a->result = a->open_main_window();
                     if (a->result.ok()) a->result = a->setup();
                     if (!a->result.ok()) g_application_quit(application);
                   }),
                   &activation);

  int status = g_application_run(G_APPLICATION(application_), 0, nullptr);
  // Checked before the exit status: quitting after a failed start can still end with status 0,
  // which would hide the error.
  if (!activation.result.ok()) return std::move(activation.result).take_error();
  if (status != 0) return make_error(fmt::format("the GTK application ended with status {}", status));
  return {};
}

Status DesktopShell::create_window(const app::WindowSpec& spec) {
  // On the main thread the window is made at once. Posting and waiting there would deadlock, since
  // the same thread has to drain the queue.
  if (on_main_thread()) return create_window_here(spec);
  if (!queue_) return make_error("the desktop shell is not running");
  // A promise cannot be copied, but the queue's std::function needs a copyable job, hence the
  // shared pointer. The calling worker blocks until the main loop has run the job.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  queue_->post([this, spec, done] { done->set_value(create_window_here(spec)); });
  return result.get();
}

std::vector<std::string> DesktopShell::window_labels() const {
  // Returns a copy made under the lock, so other threads have no need to touch windows_, which has
  // no lock of its own.
  std::lock_guard lock(labels_mutex_);
  return {labels_.begin(), labels_.end()};
}

// Main thread only. It fails until the web context exists, and for a label already in use. The
// label is published to other threads only once the window is in the map.
Status DesktopShell::create_window_here(const app::WindowSpec& spec) {
  if (application_ == nullptr || web_context_ == nullptr) return make_error("the desktop shell is not running");
  if (windows_.count(spec.label) != 0) {
    return make_error(fmt::format("a window with label `{}` already exists", spec.label));
  }
  WebWindow::Hooks hooks{
      [this](WebWindow& w, std::string text, std::shared_ptr<PageReply> reply, bool from_app_page) {
        on_page_message(w, std::move(text), std::move(reply), from_app_page);
      },
      [this](WebWindow& w) { on_window_destroyed(w); }};
  auto window = std::make_unique<WebWindow>(application_, web_context_, spec, std::move(hooks),
                                            WebWindow::Options{kDeveloperTools, options_.trace, options_.gpu,
                                                                options_.automation && spec.label == main_label_});
  windows_.emplace(spec.label, std::move(window));
  std::lock_guard lock(labels_mutex_);
  labels_.insert(spec.label);
  return {};
}

WebWindow* DesktopShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void DesktopShell::on_page_message(WebWindow& window, std::string text, std::shared_ptr<PageReply> reply,
                                   bool from_app_page) {
  if (!from_app_page) {
    // Only the application's own pages may reach the core.
    reply->answer(make_error("IPC is only open to the application's own pages"));
    return;
  }
  auto message = shell::parse_page_message(text);
  if (!message.ok()) {
    reply->answer(std::move(message).take_error());
    return;
  }
  std::string name = std::move(message->name);
  Json args = std::move(message->args);
  bool stream = message->stream;
  auto form = message->row_frames ? commands::Reply::Form::RowFrames : commands::Reply::Form::Json;
  std::string label = window.label();
  bool trace = options_.trace;
  if (trace) std::fprintf(stderr, "kavrin: ipc %s %s\n", label.c_str(), name.c_str());
  bridge_->handle(app::IpcCall{name, std::move(args), false, label, true,
                               [this, reply, name, label, trace, stream, form](commands::Reply answer) {
                                 // Errors skip the envelope, so the page receives them as errors
                                 // whether or not it asked for a stream.
                                 if (stream && answer.ok()) answer = stream_envelope(std::move(answer), form);
                                 // A result's text is written here, on the worker, once, into
                                 // the text the page's reply is made from; a result still being
                                 // read may end as an error.
                                 answer.settle();
                                 // Answers of workers reach the page through the main loop, in order.
                                 queue_->post([reply, answer = std::move(answer), name, label, trace] {
                                   if (trace) {
                                     std::fprintf(stderr, "kavrin: ipc %s %s %s\n", label.c_str(), name.c_str(),
                                                  answer.ok() ? "ok" : "error");
                                   }
                                   reply->answer(answer);
                                 });
                               }});
}

// A deferred answer becomes {"reply":"..."}, holding the server's address or, when no server runs,
// the bare path; a plain value 3 becomes {"ok":3}. The value is already JSON text and is inserted
// unchanged, whereas the address has to be written as a JSON string. If the stream cannot be
// added, that error is the answer.
commands::Reply DesktopShell::stream_envelope(commands::Reply answer, commands::Reply::Form form) {
  // A result set is read by the page from a reply address, as a stream; any
  // other answer comes whole in the same envelope.
  std::string text;
  if (answer.is_deferred()) {
    auto path = reply_streams_.add(std::move(answer), form);
    if (!path.ok()) return std::move(path).take_error();
    text = "{\"reply\":";
    append_json_string(text, reply_server_ ? reply_server_->address(*path) : *path);
  } else {
    text = "{\"ok\":";
    text += answer.value();
  }
  text += '}';
  return text;
}

void DesktopShell::on_window_destroyed(WebWindow& window) {
  std::string label = window.label();
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  auto it = windows_.find(label);
  // The entry is removed only if it still holds this very window object.
  if (it == windows_.end() || it->second.get() != &window) return;
  // Deleted once GTK has finished with the destroy signal.
  WebWindow* gone = it->second.release();
  // The pointer was released first, so erasing the entry does not delete the window inside its own
  // signal handler. From here on, events and lookups no longer find it.
  windows_.erase(it);
  queue_->post([gone] { delete gone; });
}

// The script is built once and run in each matching window. An event without a target goes to
// every window in the map; one whose target is not there is dropped.
void DesktopShell::deliver_event(const app::Event& event) {
  std::string script = webview::event_script(event.name, payload_text(event.payload));
  for (const auto& [label, window] : windows_) {
    if (event.target && *event.target != label) continue;
    window->evaluate(script);
  }
}

// The shared operations are tried first, and a result from them ends the call. Answers are JSON
// text, so an operation with nothing to return answers null.
commands::Reply DesktopShell::call(std::string_view operation, const Json& args, std::string_view caller) {
  if (auto reply = common_.call(operation, args)) return std::move(*reply);
  // An explicit label wins; without one the operation applies to the window that made the call.
  auto target = [&]() -> WebWindow* {
    std::string label = app::label_argument(app::shell_argument(args, "label"));
    return find(label.empty() ? caller : std::string_view(label));
  };
  if (operation == "plugin:window|get_all_windows") {
    JsonWriter writer;
    writer.begin_array();
    for (const auto& [label, window] : windows_) writer.string(label);
    writer.end_array();
    return writer.str();
  }
  if (operation == "plugin:window|set_focus" || operation == "plugin:window|close") {
    WebWindow* window = target();
    if (window == nullptr) return make_error("window not found");
    if (operation == "plugin:window|set_focus") {
      window->present();
    } else {
      window->close();
    }
    return std::string("null");
  }
  if (operation == "plugin:webview|create_webview_window") {
    KAVRIN_TRY(spec, app::window_spec_from_options(app::shell_argument(args, "options")));
    KAVRIN_CHECK(create_window_here(spec));
    return std::string("null");
  }
  return make_error(fmt::format("{} is not available in the desktop shell", operation));
}

// Only the two file dialogs answer later. Any other operation goes through call and is resolved
// before this returns.
void DesktopShell::call_async(std::string_view operation, const Json& args, std::string_view caller,
                              std::function<void(commands::Reply)> resolve) {
  bool open = operation == "plugin:dialog|open";
  if (!open && operation != "plugin:dialog|save") {
    resolve(call(operation, args, caller));
    return;
  }
  // If the caller's window is no longer found, the dialog opens without a parent.
  WebWindow* window = find(caller);
  GtkWindow* parent = window != nullptr ? window->gtk_window() : nullptr;
  const Json& options = app::shell_argument(args, "options");
  if (open) {
    show_open_dialog(parent, options, std::move(resolve));
  } else {
    show_save_dialog(parent, options, std::move(resolve));
  }
}

}  // namespace kavrin::shell
