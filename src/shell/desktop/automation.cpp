/*
 * Lets WebDriver sessions attach to a web context and gives them an existing web view. When a
 * session starts, it is told the product's name and version and gets a handler that looks up the
 * view each time the driver asks for one.
 */
#include "shell/desktop/automation.hpp"

#include <string>

namespace kavrin::shell {
namespace {

struct SessionInfo {
  std::string name;
  app::Version version;
  AutomationView* view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* view = static_cast<AutomationView*>(data);
  // An empty function and one that returns null end the same way: the session gets no view.
  return *view ? (*view)() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* info = static_cast<const SessionInfo*>(data);
  // The driver reports this name and version as the session's browser.
  WebKitApplicationInfo* app_info = webkit_application_info_new();
  webkit_application_info_set_name(app_info, info->name.c_str());
  webkit_application_info_set_version(app_info, static_cast<guint64>(info->version.major),
                                      static_cast<guint64>(info->version.minor),
                                      static_cast<guint64>(info->version.patch));
  webkit_automation_session_set_application_info(session, app_info);
  webkit_application_info_unref(app_info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), info->view);
}

}  // namespace

void allow_automation(WebKitWebContext* context, const app::AppConfig& config, AutomationView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The name is copied into a block that lives as long as the signal connection, whose notify
  // deletes it; the view function is only pointed to.
  auto* info = new SessionInfo{config.product_name, config.version, view};
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started), info,
                        [](gpointer data, GClosure*) { delete static_cast<SessionInfo*>(data); },
                        GConnectFlags(0));
}

}  // namespace kavrin::shell
