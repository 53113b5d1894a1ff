/*
 * Builds a GTK window around a WebKit view, carries the page's calls to the owner's hooks and
 * keeps the view on the application's own pages. The constructor connects the script handler and
 * the signals before it loads the address. A posted message reaches on_script_message, which wraps
 * the pending reply in a PageReply and hands both to on_message; whoever holds the PageReply may
 * answer later. When the GTK window is destroyed, on_destroy clears the window and view pointers,
 * which turns present, close and evaluate into no-ops, and then calls on_destroyed.
 */
#include "shell/desktop/web_window.hpp"

#include <cstdio>

#include <spdlog/spdlog.h>

#include "models/json_writer.hpp"
#include "platform/webview/app_origin.hpp"

namespace kavrin::shell {
namespace {

constexpr const char* kHandlerName = "kavrin";

void open_externally(const char* uri) {
  // An argument list, never a shell: the address cannot become a command.
  const gchar* argv[] = {"xdg-open", uri, nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    spdlog::error("Could not hand an outside link to xdg-open: {}", error->message);
    g_error_free(error);
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The pages read the clipboard (paste); nothing else is granted.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE marks the request as handled, so WebKit's default handler does not run after this one.
  return TRUE;
}

// A null view means that a page's attempt to open a window yields nothing.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page may not close a window it did not open, so this is WebDriver
// closing the window: the window goes as if the user had closed it.
void on_view_close(WebKitWebView*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* window = static_cast<WebWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  // The path only: a window's query can carry a statement's text.
  std::string page = uri != nullptr ? uri : "";
  // For "a/b?q=1#c" the first mark is at index 3, which leaves "a/b". With neither mark the search
  // gives npos and substr keeps the whole address.
  page = page.substr(0, page.find_first_of("?#"));
  std::fprintf(stderr, "kavrin: window %s loaded %s\n", window->label().c_str(), page.c_str());
}

}  // namespace

// Takes its own references to both objects, because the answer may come long after the signal
// handler that received them has returned.
PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  if (reply_ != nullptr) answer(make_error("the call was dropped without an answer"));
}

// The first answer releases both references and nulls the pointers. A null reply_ therefore means
// "already answered": a second call returns at once, and the destructor has nothing left to
// reject.
void PageReply::answer(const commands::Reply& reply) {
  if (reply_ == nullptr) return;
  if (reply.ok()) {
    JSCValue* value = jsc_value_new_string(context_, reply.value().c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply_, reply.error().c_str());
  }
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
  reply_ = nullptr;
  context_ = nullptr;
}

WebWindow::WebWindow(GtkApplication* application, WebKitWebContext* context, const app::WindowSpec& spec,
                     Hooks hooks, Options options)
    : label_(spec.label), hooks_(std::move(hooks)), trace_(options.trace) {
  content_ = webkit_user_content_manager_new();
  // The page learns its window's label before any of its scripts run. The
  // shell itself never trusts it: calls are tied to this window's handler.
  std::string label_script = "window.__KAVRIN_WINDOW__=";
  // Written as a JSON string, so a quote or backslash in the label stays inside the literal and
  // cannot break the script.
  append_json_string(label_script, label_);
  label_script += ';';
  WebKitUserScript* script =
      webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The part after "::" has to match kHandlerName, or the page's messages would not arrive here.
  // Connecting before the handler is registered leaves no moment in which a message could go
  // unheard.
  g_signal_connect(content_, "script-message-with-reply-received::kavrin", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);

  // These properties can only be set at construction, so the content manager has to exist before
  // the view does.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                   "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  webkit_settings_set_hardware_acceleration_policy(
      settings, options.gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (trace_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  if (trace_) g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, spec.title.c_str());
  // A size of zero or less falls back for each side separately: 0 by 0 opens at 800 by 600, and
  // 1024 by 0 at 1024 by 600.
  gtk_window_set_default_size(window_, spec.width > 0 ? spec.width : 800, spec.height > 0 ? spec.height : 600);
  gtk_window_set_resizable(window_, spec.resizable ? TRUE : FALSE);
  if (spec.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), window_);

  std::string url = webview::app_url(spec.url);
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// Handlers go first, so that destroying the widget here cannot call on_destroy, and through it the
// owner's hook, on an object that is being deleted. If the GTK window is already gone, window_ is
// null and only the content manager is left to release.
WebWindow::~WebWindow() {
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kHandlerName);
    g_object_unref(content_);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// No callback is passed, so the script's result, or an exception it throws, is not reported to the
// caller.
void WebWindow::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::present() {
  if (window_ != nullptr) gtk_window_present(window_);
}

// Asks for the close as the title bar's button would. The pointers stay set until the destroy
// signal reaches on_destroy.
void WebWindow::close() {
  if (window_ != nullptr) gtk_window_close(window_);
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  const char* uri = window->view_ != nullptr ? webkit_web_view_get_uri(window->view_) : nullptr;
  // Judged by the address the view shows as the message arrives; a view with no address counts as
  // not being an application page.
  bool from_app_page = uri != nullptr && webview::is_app_url(uri);
  std::string text;
  // A message that is not a string still reaches the hook, as empty text, so the page's call gets
  // its answer by the same route as the others.
  if (jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  window->hooks_.on_message(*window, std::move(text), std::move(page_reply), from_app_page);
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  // Response decisions are left to WebKit's default handling; only navigations and new windows are
  // judged here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto verdict = webview::classify_navigation(uri != nullptr ? uri : "");
  // Only a plain navigation can pass. A new-window request falls through to the ignore below even
  // when its address belongs to the application.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && verdict == webview::Navigation::kAllow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Outside web pages never load in the app's windows; a link the user
  // followed opens in the system's browser instead.
  if (verdict == webview::Navigation::kOpenExternally && webkit_navigation_action_is_user_gesture(action)) {
    open_externally(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // Cleared before the hook runs, so a call the owner makes from it does not touch a dying widget,
  // and the destructor does not destroy the window a second time.
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->hooks_.on_destroyed(*window);
}

}  // namespace kavrin::shell
