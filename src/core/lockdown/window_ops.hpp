#pragma once
// What the lockdown commands ask of the main window. The shell implements it
// over its toolkit; tests give their own. Every call is made on the main
// thread and answers success or the shell's error text.
#include <cstdint>
#include <optional>

#include "core/common/result.hpp"

namespace station {

struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorRect&) const = default;
};

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  virtual Status<> set_decorations(bool on) = 0;
  virtual Status<> set_skip_taskbar(bool on) = 0;
  virtual Status<> set_always_on_top(bool on) = 0;
  virtual Status<> set_fullscreen(bool on) = 0;
  virtual Status<> set_focus() = 0;

  // The window system's handle of the window; an error when the window has
  // none yet or lives on a window system whose windows cannot be placed.
  virtual Result<std::uint64_t> native_handle() = 0;
  // The monitor holding the largest part of the window (the nearest one when
  // the window is on none), or nothing when there is no monitor.
  virtual std::optional<int> monitor_of_window() = 0;
  // The whole monitor, including what panels and taskbars cover.
  virtual std::optional<MonitorRect> monitor_bounds(int monitor) = 0;
  // Shows the window above the others over exactly `rect` of `monitor`.
  virtual bool cover(int monitor, const MonitorRect& rect) = 0;
};

}  // namespace station
