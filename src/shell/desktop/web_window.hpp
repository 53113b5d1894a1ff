#pragma once
// One window of the application: a GTK window holding a web view that shows
// a page of the embedded front end. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "commands/command_table.hpp"

namespace kavrin::shell {

// The pending answer to one call of a page: the page's promise resolves with
// the answer's JSON text, or rejects with the error text. Answered once; one
// dropped unanswered rejects the call.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void answer(const commands::Reply& reply);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class WebWindow {
 public:
  struct Hooks {
    // The page posted a call. `from_app_page` is false when the web view does
    // not show a page of the application's origin.
    std::function<void(WebWindow&, std::string text, std::shared_ptr<PageReply>, bool from_app_page)> on_message;
    // The GTK window is gone; the object may be deleted after this returns.
    std::function<void(WebWindow&)> on_destroyed;
  };

  struct Options {
    bool developer_tools = false;
    bool trace = false;
    bool gpu = false;
    // The view may be driven by a WebDriver session (fixed at creation).
    bool automation = false;
  };

  WebWindow(GtkApplication* application, WebKitWebContext* context, const app::WindowSpec& spec, Hooks hooks,
            Options options);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // Runs a script in the page (events); in the order of the calls.
  void evaluate(const std::string& script);
  void present();
  void close();

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  std::string label_;
  Hooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool trace_ = false;
};

}  // namespace kavrin::shell
