#pragma once
// The lockdown's window operations on the GTK main window. Placement works on
// X11: a Wayland compositor lets no client place itself, keep itself above
// others or choose its monitor, so there the cover step fails with a text
// naming the reason and the lockdown rolls back.
#include <gtk/gtk.h>

#include "core/lockdown/window_ops.hpp"

namespace station::shell {

class GtkWindowOps final : public WindowOps {
 public:
  explicit GtkWindowOps(GtkWindow* window);
  ~GtkWindowOps() override;
  GtkWindowOps(const GtkWindowOps&) = delete;
  GtkWindowOps& operator=(const GtkWindowOps&) = delete;

  Status<> set_decorations(bool on) override;
  Status<> set_skip_taskbar(bool on) override;
  Status<> set_always_on_top(bool on) override;
  Status<> set_fullscreen(bool on) override;
  Status<> set_focus() override;
  Result<std::uint64_t> native_handle() override;
  std::optional<int> monitor_of_window() override;
  std::optional<MonitorRect> monitor_bounds(int monitor) override;
  bool cover(int monitor, const MonitorRect& rect) override;

 private:
  Status<> alive() const;
  GtkWindow* window_;  // cleared by GTK when the window is destroyed
};

}  // namespace station::shell
