/*
 * Turns the lockdown's steps into GTK calls on one window that it watches but does not own.
 * Operations that answer a Status or Result report a closed window as a failure with a text, the
 * others as none or false. Success means that GTK took the request, as the window manager applies
 * it later and may refuse. A monitor is named by its GDK index, which monitor_of_window finds and
 * monitor_bounds and cover accept; rectangles stay in GDK's logical pixels, unscaled.
 */
#include "shell/gtk_window_ops.hpp"

#include <gdk/gdkx.h>
// Xlib names its return type `Status` with a macro; ours is a template.
#undef Status

namespace station::shell {

GtkWindowOps::GtkWindowOps(GtkWindow* window) : window_(window) {
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

GtkWindowOps::~GtkWindowOps() {
  // Without this, a window that outlives the object would write null into its freed member.
  if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

// Tells whether the weak pointer is still set; the setters pass its failure on unchanged.
Status<> GtkWindowOps::alive() const {
  if (!window_) return fail("the main window is closed");
  return ok_status();
}

Status<> GtkWindowOps::set_decorations(bool on) {
  if (auto a = alive(); !a) return a;
  gtk_window_set_decorated(window_, on);
  return ok_status();
}

Status<> GtkWindowOps::set_skip_taskbar(bool on) {
  if (auto a = alive(); !a) return a;
  gtk_window_set_skip_taskbar_hint(window_, on);
  // Taskbar and pager are separate hints, and the window would still show in the pager with the
  // first alone.
  gtk_window_set_skip_pager_hint(window_, on);
  return ok_status();
}

Status<> GtkWindowOps::set_always_on_top(bool on) {
  if (auto a = alive(); !a) return a;
  gtk_window_set_keep_above(window_, on);
  return ok_status();
}

Status<> GtkWindowOps::set_fullscreen(bool on) {
  if (auto a = alive(); !a) return a;
  if (on)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
  return ok_status();
}

Status<> GtkWindowOps::set_focus() {
  if (auto a = alive(); !a) return a;
  // Presenting also shows a hidden window and restores a minimized one, beyond asking for the
  // focus.
  gtk_window_present(window_);
  return ok_status();
}

Result<std::uint64_t> GtkWindowOps::native_handle() {
  if (auto a = alive(); !a) return fail(a.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return fail("the main window is not shown yet");
  // Must precede the XID call, which is valid only for an X11 window; under Wayland the caller
  // gets this text instead of a handle.
  if (!GDK_IS_X11_WINDOW(gdk)) return fail("the main window is not an X11 window: kiosk lockdown needs an X11 session");
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
}

std::optional<int> GtkWindowOps::monitor_of_window() {
  if (!window_) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // GDK picks the monitor with the largest part of the window, or the
  // nearest one when the window lies on none.
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) return std::nullopt;
  // A GdkMonitor does not carry its index, so it is found by comparing pointers: a match with the
  // second monitor answers 1.
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return std::nullopt;
}

std::optional<MonitorRect> GtkWindowOps::monitor_bounds(int index) {
  if (!window_) return std::nullopt;
  // An index out of range gives null, for example after a monitor was unplugged.
  GdkMonitor* monitor = gdk_display_get_monitor(gtk_widget_get_display(GTK_WIDGET(window_)), index);
  if (!monitor) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);  // the whole monitor, not its work area
  // An empty rectangle would leave nothing to cover, so it counts as no monitor.
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return MonitorRect{r.x, r.y, r.width, r.height};
}

bool GtkWindowOps::cover(int monitor, const MonitorRect& rect) {
  if (!window_) return false;
  // Placed and sized before it is shown, so that a hidden window is not first mapped at its old
  // place. Showing it also realizes it, which gives the raise below a GdkWindow to work on.
  gtk_window_move(window_, rect.x, rect.y);
  gtk_window_resize(window_, rect.width, rect.height);
  gtk_widget_show(GTK_WIDGET(window_));
  // Full screen on this very monitor, whichever the window manager would
  // have chosen from the window's old place.
  gtk_window_fullscreen_on_monitor(window_, gtk_window_get_screen(window_), monitor);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gdk);
  return true;
}

}  // namespace station::shell
