// bare-engine-window [WIDTH HEIGHT]: the reference the station's window is
// measured against. One GTK 3 window filling the screen as the station's
// locked-down window does (WIDTH x HEIGHT where no screen size is known),
// with one
// WebKitGTK 4.1 view on a small
// page of its own scheme, made with the station's own engine settings (the
// web context's cache model and memory pressure, the view's acceleration
// policy and page cache), and nothing else: no bridge, no database, no
// scripts. It prints "first page" once the page has loaded and runs until
// it is ended (SIGTERM or SIGINT). A benchmark tool; it needs a display.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/engine_memory.hpp"

namespace {

constexpr const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bare engine</title>"
    "<style>body{margin:0;font:16px sans-serif;background:#f4f5f7;color:#1d2430}"
    "main{padding:48px}h1{font-size:28px;margin:0 0 12px}</style></head>"
    "<body><main><h1>Bare engine</h1><p>One view, one small page.</p></main></body></html>";

void on_page(WebKitURISchemeRequest* request, gpointer) {
  const gsize size = sizeof kPage - 1;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(size), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), "text/html");
  g_object_unref(stream);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool told = false;
  if (event != WEBKIT_LOAD_FINISHED || told) return;
  told = true;
  std::printf("first page\n");
  std::fflush(stdout);
}

gboolean on_end(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int dimension(const char* text, int fallback) {
  if (!text) return fallback;
  const long value = std::strtol(text, nullptr, 10);
  return value >= 100 && value <= 10000 ? static_cast<int>(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int width = dimension(argc > 1 ? argv[1] : nullptr, 1280);
  const int height = dimension(argc > 2 ? argv[2] : nullptr, 800);
  gtk_init(&argc, &argv);

  WebKitWebContext* web = station::shell::make_station_web_context();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_web_context_register_uri_scheme(web, "bare", on_page, nullptr, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
  g_object_unref(web);
  station::shell::apply_view_memory_settings(webkit_web_view_get_settings(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare engine");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, on_end, nullptr);
  g_unix_signal_add(SIGINT, on_end, nullptr);
  // Without a window manager a full-screen request is not honoured: the
  // window then takes the screen's size itself, as the station's does.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
  }
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bare://page/");
  gtk_main();
  return 0;
}
