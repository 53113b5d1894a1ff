#pragma once
// WebDriver for the desktop app: WebKitWebDriver starts the app with
// `--automation` and reaches it through WebKit's remote inspector. Only then
// does the app accept an automation session, and the session drives the
// main window's own web view (no extra window of its own).

#include <webkit2/webkit2.h>

#include <functional>

#include "app/generated_context.hpp"

namespace kavrin::shell {

// The view a session drives; null once the main window is gone.
using AutomationView = std::function<WebKitWebView*()>;

// Lets `context` accept automation sessions. `view` must outlive the context.
void allow_automation(WebKitWebContext* context, const app::AppConfig& config, AutomationView* view);

}  // namespace kavrin::shell
