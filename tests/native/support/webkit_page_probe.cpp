// webkit-page-probe FILE: loads FILE as an HTML page in a WebKitGTK view
// (the station window's browser engine), from a scheme registered as
// secure as the station's own is, so Web Crypto is there. When the page
// sets its title to "done:" + text it prints the text and ends with 0.
// A test tool; it needs a display (xvfb-run).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string page;
int exit_code = 2;

void on_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(page.data(), page.size()), static_cast<gssize>(page.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  std::string text(title);
  if (text.rfind("done:", 0) != 0) return;
  std::fputs(text.substr(5).c_str(), stdout);
  std::fputc('\n', stdout);
  exit_code = 0;
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: webkit-page-probe FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "webkit-page-probe: cannot read %s\n", argv[1]);
    return 2;
  }
  page.assign(std::istreambuf_iterator<char>(in), {});
  gtk_init(&argc, &argv);

  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "probe");
  webkit_web_context_register_uri_scheme(web, "probe", on_page, nullptr, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  // Only a page that never answers ends this way; nothing is timed.
  g_timeout_add_seconds(240, [](gpointer) -> gboolean {
    std::fprintf(stderr, "webkit-page-probe: the page never finished\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "probe://page/");
  gtk_main();
  return exit_code;
}
