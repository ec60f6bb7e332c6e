#pragma once
// What the page may learn about the station window and its browser view,
// answered by the front that owns them (the GTK shell). Positions and sizes
// are in physical pixels, as the page's window queries report them. Every
// call happens on the front's main loop.
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace station::bridge {

struct Point {
  int x = 0;
  int y = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  std::optional<std::string> name;
  Point position;
  Size size;
  Point work_position;
  Size work_size;
  double scale_factor = 1;
};

struct WindowFlags {
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool decorated = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool visible = false;
  bool enabled = false;
  bool always_on_top = false;
};

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;

  virtual std::string label() const = 0;
  virtual std::string title() = 0;
  virtual Point inner_position() = 0;
  virtual Point outer_position() = 0;
  virtual Size inner_size() = 0;
  virtual Size outer_size() = 0;
  virtual double scale_factor() = 0;
  virtual WindowFlags flags() = 0;
  virtual std::string theme() = 0;  // "light" or "dark"
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<MonitorInfo> current_monitor() = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  // The pointer in screen coordinates, when the display tells it.
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
  // Maximizes or restores the window, unless something (the kiosk lockdown)
  // holds its placement.
  virtual void toggle_maximize() = 0;

  // The browser view inside the window.
  virtual Point webview_position() = 0;
  virtual Size webview_size() = 0;
  virtual Status<> toggle_devtools() = 0;

  // The version of the web view framework the shell runs on.
  virtual std::string framework_version() = 0;
};

}  // namespace station::bridge
