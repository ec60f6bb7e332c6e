/*
 * Turns the command line into the automation choice and, when allowed, answers automation sessions
 * with the window's existing view. One host record, made at set-up, serves the context's signal
 * and then each session's request for a view.
 */
#include "shell/automation.hpp"

#include <cstdlib>

namespace station::shell {
namespace {

struct AutomationHost {
  // Points at the caller's variable, since set-up runs before the view is made; it is read only
  // when a session asks.
  WebKitWebView** view;
  std::string name;
  bool handed_over = false;
};

// The window has exactly one view; a second request for a browsing context
// is refused rather than opening windows the station does not have.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* host = static_cast<AutomationHost*>(data);
  if (host->handed_over || !*host->view) return nullptr;
  host->handed_over = true;
  return *host->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* host = static_cast<AutomationHost*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, host->name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // A new session may take the view once, even if an earlier one already had it.
  host->handed_over = false;
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_create_web_view), host);
}

}  // namespace

ShellOptions shell_options(const std::vector<std::string>& args) {
  ShellOptions options;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == kAutomationFlag) options.automation = true;
  return options;
}

void forbid_remote_control() {
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

void set_up_automation(WebKitWebContext* context, WebKitWebView** view, bool allowed, const std::string& name) {
  webkit_web_context_set_automation_allowed(context, allowed ? TRUE : FALSE);
  if (!allowed) return;
  // The signal connection owns the host: its destroy notify deletes it when the handler goes.
  auto* host = new AutomationHost{view, name};
  g_signal_connect_data(context, "automation-started", G_CALLBACK(&on_automation_started), host,
                        +[](gpointer data, GClosure*) { delete static_cast<AutomationHost*>(data); },
                        GConnectFlags{});
}

}  // namespace station::shell
