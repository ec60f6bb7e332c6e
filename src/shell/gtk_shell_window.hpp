#pragma once
// The page's window queries answered from the GTK main window and its
// WebKit view. GTK reports logical pixels; the answers are physical pixels
// (logical times the scale factor), as the page's queries report them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/shell_window.hpp"
#include "core/lockdown/lockdown_state.hpp"

namespace station::shell {

class GtkShellWindow final : public bridge::ShellWindow {
 public:
  GtkShellWindow(GtkWindow* window, WebKitWebView* view, LockdownState& lockdown);
  ~GtkShellWindow() override;
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;

  std::string label() const override { return "main"; }
  std::string title() override;
  bridge::Point inner_position() override;
  bridge::Point outer_position() override;
  bridge::Size inner_size() override;
  bridge::Size outer_size() override;
  double scale_factor() override;
  bridge::WindowFlags flags() override;
  std::string theme() override;
  std::vector<bridge::MonitorInfo> monitors() override;
  std::optional<bridge::MonitorInfo> current_monitor() override;
  std::optional<bridge::MonitorInfo> primary_monitor() override;
  std::optional<std::pair<double, double>> cursor_position() override;
  void toggle_maximize() override;
  bridge::Point webview_position() override;
  bridge::Size webview_size() override;
  Status<> toggle_devtools() override;
  std::string framework_version() override;

 private:
  int scale() const;
  GtkWindow* window_;     // cleared by GTK when destroyed
  WebKitWebView* view_;   // likewise
  LockdownState& lockdown_;
};

// Whether this build offers the browser view's developer tools.
bool devtools_enabled();

}  // namespace station::shell
