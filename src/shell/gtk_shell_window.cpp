/*
 * Answers window queries by asking GTK, GDK and WebKit afresh at each call, so no answer is cached
 * and all calls belong on the GTK main thread. The window and the view are watched through weak
 * pointers, not owned; once one is gone, or has no GdkWindow yet, the queries that need it fall
 * back to a default value or to none. Window answers are scaled by the window's own factor,
 * monitor answers by each monitor's. Only the maximize and developer tools toggles change anything
 * after construction, and each has conditions to pass first.
 */
#include "shell/gtk_shell_window.hpp"

#include <cstring>
#include <string>

namespace station::shell {
namespace {

// Origins are scaled as well as sizes: a window at logical 100,50 with factor 2 is answered as
// 200,100.
bridge::Point scaled(int x, int y, int s) { return {x * s, y * s}; }
bridge::Size scaled_size(int w, int h, int s) { return {w * s, h * s}; }

// Takes the factor from the monitor itself, not from the window, so a 1920x1080 logical monitor at
// factor 2 is answered as 3840x2160 even when the window sits on one at factor 1.
bridge::MonitorInfo describe(GdkMonitor* monitor) {
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  bridge::MonitorInfo info;
  // The model may be null or empty; the name then keeps its default.
  if (const char* model = gdk_monitor_get_model(monitor); model && *model) info.name = model;
  info.position = scaled(geometry.x, geometry.y, s);
  info.size = scaled_size(geometry.width, geometry.height, s);
  info.work_position = scaled(work.x, work.y, s);
  info.work_size = scaled_size(work.width, work.height, s);
  info.scale_factor = s;
  return info;
}

}  // namespace

// Fixed at compile time. The constructor and toggle_devtools both ask here, so enabling the
// inspector and opening it cannot disagree.
bool devtools_enabled() {
#ifdef STATION_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

// Both pointers must be live objects, since they are used here without a null test. The lockdown
// state is held by reference and must outlive this object.
GtkShellWindow::GtkShellWindow(GtkWindow* window, WebKitWebView* view, LockdownState& lockdown)
    : window_(window), view_(view), lockdown_(lockdown) {
  // GObject is given the address of the member itself and writes null there when the object goes.
  // That address must stay put, which is why the class cannot be copied.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  if (devtools_enabled()) {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
}

GtkShellWindow::~GtkShellWindow() {
  // A pointer still set means the window outlives this object, so its registration must be
  // withdrawn, or GObject would later write null into freed memory. A null one has no registration
  // left.
  if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

// Factor 1 after the window has closed leaves logical values unchanged instead of turning them
// into zeros.
int GtkShellWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

std::string GtkShellWindow::title() {
  // GTK answers null for a title never set, and a std::string must not be built from null.
  const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
  return t ? t : "";
}

bridge::Point GtkShellWindow::inner_position() {
  // The GdkWindow exists only once the widget is realized; before that there is no position on the
  // screen to ask for.
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!gdk) return {};
  int x = 0, y = 0;
  // The origin is that of the window's own area in root coordinates, without the window manager's
  // frame.
  gdk_window_get_origin(gdk, &x, &y);
  return scaled(x, y, scale());
}

bridge::Point GtkShellWindow::outer_position() {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!gdk) return {};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);  // with the window manager's frame
  return scaled(frame.x, frame.y, scale());
}

bridge::Size GtkShellWindow::inner_size() {
  if (!window_) return {};
  int w = 0, h = 0;
  // Works before the window is realized too, which lets outer_size fall back on this method.
  gtk_window_get_size(window_, &w, &h);
  return scaled_size(w, h, scale());
}

bridge::Size GtkShellWindow::outer_size() {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!gdk) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return scaled_size(frame.width, frame.height, scale());
}

double GtkShellWindow::scale_factor() { return scale(); }

bridge::WindowFlags GtkShellWindow::flags() {
  bridge::WindowFlags f;
  if (!window_) return f;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // Without a GdkWindow the state is empty, so the four flags read from it are false, while those
  // below still come from GTK's own properties.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
  f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  f.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
  f.focused = gtk_window_is_active(window_);
  f.decorated = gtk_window_get_decorated(window_);
  f.resizable = gtk_window_get_resizable(window_);
  f.maximizable = f.resizable;  // GTK maximizes only what may be resized
  // Judged by the type hint alone: a window hinted as a dialog or a utility counts as not
  // minimizable.
  f.minimizable = gtk_window_get_type_hint(window_) == GDK_WINDOW_TYPE_HINT_NORMAL;
  f.closable = gtk_window_get_deletable(window_);
  f.visible = gtk_widget_get_visible(widget);
  f.enabled = gtk_widget_is_sensitive(widget);
  return f;
}

std::string GtkShellWindow::theme() {
  // With the window closed the default settings still give the desktop's theme; they are null when
  // there is no display.
  GtkSettings* settings = window_ ? gtk_widget_get_settings(GTK_WIDGET(window_)) : gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get hands over a copy of the name, which this method must free.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  // Must be worked out before g_free, as the view only borrows the name. "Adwaita-dark" counts as
  // dark, plain "Adwaita" only when the dark preference is set; the suffix is matched by case.
  const bool dark_name = name && std::string_view(name).ends_with("-dark");
  g_free(name);
  return prefer_dark || dark_name ? "dark" : "light";
}

std::vector<bridge::MonitorInfo> GtkShellWindow::monitors() {
  std::vector<bridge::MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(describe(m));
  return out;
}

std::optional<bridge::MonitorInfo> GtkShellWindow::current_monitor() {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!gdk) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!m) return std::nullopt;
  return describe(m);
}

std::optional<bridge::MonitorInfo> GtkShellWindow::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  // A desktop may have no primary monitor configured. The answer is then none, not a guess at the
  // first one.
  GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!m) return std::nullopt;
  return describe(m);
}

std::optional<std::pair<double, double>> GtkShellWindow::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  double x = 0, y = 0;
  // The position is in root coordinates and keeps its fraction: x 640.5 at factor 2 becomes 1281.
  // The factor is the window's, whichever monitor the pointer is on.
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  const int s = scale();
  return std::make_pair(x * s, y * s);
}

void GtkShellWindow::toggle_maximize() {
  // The kiosk lockdown owns the window's placement while it holds.
  if (!window_ || lockdown_.active() || !gtk_window_get_resizable(window_)) return;
  // GTK is asked for the present state, so a maximize done from the title bar or by the window
  // manager is undone here as well.
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

bridge::Point GtkShellWindow::webview_position() {
  if (!view_ || !window_) return {};
  int x = 0, y = 0;
  GtkWidget* toplevel = GTK_WIDGET(window_);
  // Maps the view's top left corner into the window's coordinates, so the answer is relative to
  // the window and not to the screen. It fails while the two are not realized or share no
  // toplevel.
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(view_), toplevel, 0, 0, &x, &y)) return {};
  return scaled(x, y, scale());
}

bridge::Size GtkShellWindow::webview_size() {
  if (!view_) return {};
  GtkAllocation a{};
  // The allocation is the space GTK's layout last gave the view; it needs no window, so only the
  // view is tested.
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  return scaled_size(a.width, a.height, scale());
}

Status<> GtkShellWindow::toggle_devtools() {
  // Comes first so that a build without the tools gives this reason even when the view is closed.
  if (!devtools_enabled()) return fail("the developer tools are not part of this build");
  if (!view_) return fail("the browser view is closed");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // The inspector may be docked in the view or have a window of its own. Either sign counts as
  // open and makes this call close it.
  if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return ok_status();
}

std::string GtkShellWindow::framework_version() {
  // These functions report the library loaded at run time, which can differ from the headers the
  // program was built with.
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace station::shell
