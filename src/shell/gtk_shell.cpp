#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "assets/asset_table.hpp"
#include "bridge/event_hub.hpp"
#include "bridge/plugins.hpp"
#include "bridge/router.hpp"
#include "bridge/wire.hpp"
#include "bridge/window_plugin.hpp"
#include "core/app/station.hpp"
#include "core/scanner/scanner_runtime.hpp"
#include "platform/paths.hpp"
#include "shell/app_icon.hpp"
#include "shell/engine_memory.hpp"
#include "shell/event_arguments.hpp"
#include "shell/heap_trim.hpp"
#include "shell/main_loop_queue.hpp"
#include "shell/page_revival.hpp"
#include "shell/gtk_shell_window.hpp"
#include "shell/gtk_window_ops.hpp"
#include "shell/window_guard.hpp"

#ifdef STATION_WINDOW_PROBE
// Test builds of the shell only: the window checks attach to the view here.
void station_window_probe_attach(WebKitWebView* view);
#endif

namespace station::shell {
namespace {

std::string url_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// The call's body, or nothing when it is larger than a call may be (what
// is past the cap is not read).
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[16384];
  bool too_large = false;
  while (true) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    if (body.size() + static_cast<std::size_t>(n) > bridge::kMaxCallBodyBytes) {
      too_large = true;
      break;
    }
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  if (too_large) return std::nullopt;
  return body;
}

void finish(WebKitURISchemeRequest* request, guint status, const std::string& content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// 128 random bits as hexadecimal text.
std::string new_page_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) std::abort();  // no randomness: nothing can be trusted
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Compares in time independent of where the texts differ.
bool same_key(const std::string& given, const std::string& key) {
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

}  // namespace

struct GtkShell::Impl final : bridge::Front {
  MainLoopQueue queue;
  std::unique_ptr<bridge::EventHub> events;
  // The router outlives the station: the station's tasks are joined when it
  // goes away, and their answers still pass through the router.
  std::unique_ptr<bridge::Router> router;
  std::unique_ptr<Station> station;
  AppContext context;
  GtkWidget* window = nullptr;
  std::unique_ptr<GtkWindowOps> window_ops;  // what the lockdown commands act on
  std::unique_ptr<GtkShellWindow> shell_window;  // what the page's window queries read
  WebKitWebView* view = nullptr;
  ShellOptions options;

  void post(std::function<void()> fn) override { queue.post(std::move(fn)); }
  void post_answer(std::function<void()> fn) override { queue.run_or_post(std::move(fn)); }

  // Every event goes to the page through one function text, its handler
  // and message as arguments. A script text of its own per event (scans,
  // statuses, the sync engine's state) is compiled anew each time, and the
  // engine keeps what it compiled for thousands of texts.
  void deliver_event(std::uint64_t handler, const Json& event) override {
    if (!view) return;
    static constexpr char kDeliver[] = "window.__dorvane && window.__dorvane.deliver(handler, JSON.parse(message));";
    // ASCII only: a GVariant string must be valid UTF-8, whatever a scan held.
    GVariant* args = event_arguments(handler, bridge::message_text(event, true));
    webkit_web_view_call_async_javascript_function(view, kDeliver, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(args);
  }
  void deliver_channel(std::uint64_t channel, const Json& message) override {
    if (!view) return;
    const std::string script = "window.__dorvane&&window.__dorvane.channel(" + std::to_string(channel) + "," +
                               bridge::message_text(message, true) + ")";
    // The page answers false for a channel it no longer holds; then the
    // hub refuses further sends on it.
    auto* sent = new ChannelSent{this, channel};
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, pending, &Impl::on_channel_sent,
                                        sent);
  }

  struct ChannelSent {
    Impl* self;
    std::uint64_t channel;
  };
  static void on_channel_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChannelSent> sent(static_cast<ChannelSent*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      // Cancelled means the shell is going away: touch nothing of it.
      g_error_free(error);
      return;
    }
    if (jsc_value_is_boolean(value) && !jsc_value_to_boolean(value)) sent->self->events->close_channel(sent->channel);
    g_object_unref(value);
  }

  // The key the page's script messages carry. Only the main view's page
  // gets it, over the `ipc:` scheme and its checks; each new document gets
  // a new one, so a page that is gone cannot call.
  std::string page_key = new_page_key();
  PageRevival revival;
  bool reviving = false;

  // A new document replaced the page: none of the old page's channels exist.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->reviving) {
      self->reviving = false;
      std::fprintf(stderr, "dorvane-station: the page is loaded again\n");
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    self->events->page_gone();
    self->page_key = new_page_key();
  }
  // The page's process ending takes the screen with it; the line on stderr
  // is what is left to tell a crash from a memory limit afterwards.
  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::fprintf(stderr, "dorvane-station: the page's web process ended: %s\n", web_process_end(reason));
    self->events->page_gone();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (!self->revival.may_reload(std::chrono::steady_clock::now())) {
      std::fprintf(stderr, "dorvane-station: the page is not loaded again: it ended %zu times within %lld s\n",
                   PageRevival::kMaxReloads + 1, static_cast<long long>(PageRevival::kWindow.count()));
      return;
    }
    self->reviving = true;
    webkit_web_view_reload(view);
  }
  static const char* web_process_end(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "the station ended it";
    }
    return "for a reason the engine did not name";
  }

  // Cancels the page's pending script answers when the shell goes.
  GCancellable* pending = g_cancellable_new();
  ~Impl() override {
    g_cancellable_cancel(pending);
    g_object_unref(pending);
  }

  static void on_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto served = assets::serve(*self->context.assets, webkit_uri_scheme_request_get_path(request),
                                self->context.config.content_security_policy);
    if (!served) {
      GError* err = g_error_new_literal(g_quark_from_static_string("station-assets"), 1, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", served->content_type},
                                                             {"X-Content-Type-Options", "nosniff"}};
    if (!served->csp.empty()) headers.emplace_back("Content-Security-Policy", served->csp);
    finish(request, 200, served->content_type, std::move(served->body), headers);
  }

  static void on_ipc(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", kAssetOrigin},
                                                                {"Access-Control-Allow-Headers", "Content-Type"},
                                                                {"Access-Control-Allow-Methods", "POST"}};
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::strcmp(method, "OPTIONS") == 0) return finish(request, 204, "text/plain", "", cors);

    // A call counts only from the main window's view and from the program's
    // own origin; the page's policy keeps frames of other origins out.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    bridge::Caller caller;
    caller.window_label = webkit_uri_scheme_request_get_web_view(request) == self->view ? "main" : "";
    caller.trusted = !caller.window_label.empty() && origin && std::strcmp(origin, kAssetOrigin) == 0 &&
                     method && std::strcmp(method, "POST") == 0;

    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string command = url_decode(path.starts_with("/") ? path.substr(1) : path);
    if (command == kCallKeyPath) {
      const Json answer = caller.trusted ? Json{{"ok", true}, {"value", self->page_key}}
                                         : Json{{"ok", false}, {"error", bridge::untrusted_caller_text()}};
      return finish(request, 200, "application/json", bridge::envelope_text(answer), cors);
    }
    auto body = read_body(request);
    if (!body) {
      const Json refused{{"ok", false}, {"error", bridge::call_too_large_text()}};
      return finish(request, 200, "application/json", bridge::envelope_text(refused), cors);
    }
    g_object_ref(request);
    self->router->answer(caller, command, *body, [request, cors](const Json& envelope) {
      finish(request, 200, "application/json", bridge::envelope_text(envelope), cors);
      g_object_unref(request);
    });
  }

  // The page's calls as script messages with a reply: `[key, command,
  // body]` goes straight from the page to this process and the envelope
  // text comes back as the promise's value, without the engine's resource
  // loading in between (which costs more than most calls). The handler is
  // shared by every frame and by views made from this one, and tells none
  // of them apart; the key does: only the main view's own page can get it.
  static gboolean on_call_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto text_at = [value](unsigned index) -> std::optional<std::string> {
      JSCValue* item = jsc_value_object_get_property_at_index(value, index);
      std::optional<std::string> out;
      if (jsc_value_is_string(item)) {
        char* text = jsc_value_to_string(item);
        out = std::string(text);
        g_free(text);
      }
      g_object_unref(item);
      return out;
    };
    std::optional<std::string> key, command, body;
    if (jsc_value_is_array(value)) {
      key = text_at(0);
      command = text_at(1);
      body = text_at(2);
    }
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    const std::string prefix = std::string(kAssetOrigin) + "/";
    bridge::Caller caller;
    if (key && same_key(*key, self->page_key) && uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0) {
      caller.window_label = "main";
      caller.trusted = true;
    }
    JSCContext* context = jsc_value_get_context(value);
    auto give = [context](WebKitScriptMessageReply* to, const std::string& text) {
      // Envelope texts are JSON: a NUL inside is escaped, never raw.
      JSCValue* answer = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(to, answer);
      g_object_unref(answer);
    };
    if (!command || !body) {
      give(reply, bridge::envelope_text(Json{{"ok", false}, {"error", "a call is [key, command, body], three texts"}}));
      return TRUE;
    }
    if (body->size() > bridge::kMaxCallBodyBytes) {
      give(reply, bridge::envelope_text(Json{{"ok", false}, {"error", bridge::call_too_large_text()}}));
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    self->router->answer(caller, *command, *body, [reply, context, give](const Json& envelope) {
      give(reply, bridge::envelope_text(envelope));
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      const std::string prefix = std::string(kAssetOrigin) + "/";
      if (!uri || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  Status<> setup_app() {
    // A runtime offered twice is refused and discarded (stopping its readers).
    station->register_scanner_runtime(std::make_unique<ScannerRuntime>(*events));
    if (window) {
      GdkPixbuf* icon = app_icon_128();
      if (!icon) return fail("cannot build the window icon");
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    return ok_status();
  }

  Status<> build_window(const WindowConfig& cfg) {
    WebKitWebContext* web = make_station_web_context();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
    webkit_web_context_register_uri_scheme(web, kAssetScheme, &Impl::on_asset, this, nullptr);
    webkit_web_context_register_uri_scheme(web, kIpcScheme, &Impl::on_ipc, this, nullptr);

    set_up_automation(web, &view, options.automation, context.config.product_name);
    // Only a view made for automation can be handed to an automation
    // session, and the property is fixed when the view is made.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(web);
    apply_view_memory_settings(webkit_web_view_get_settings(view));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, nullptr))
      return fail("cannot register the page's call handler");
    const std::string signal = std::string("script-message-with-reply-received::") + kCallHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_call_message), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_gone), this);
#ifdef STATION_WINDOW_PROBE
    station_window_probe_attach(view);
#endif

    // Every window starts with the small default icon; the set-up step
    // gives the main window its full-size one.
    if (GdkPixbuf* small = app_icon_32()) {
      gtk_window_set_default_icon(small);
      g_object_unref(small);
    }
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    install_close_guard(window, station->lockdown());
    window_ops = std::make_unique<GtkWindowOps>(GTK_WINDOW(window));
    station->set_window(window_ops.get());
    shell_window = std::make_unique<GtkShellWindow>(GTK_WINDOW(window), view, station->lockdown());
    bridge::register_window_plugins(*router, *shell_window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    const std::string url = std::string(kAssetOrigin) + "/" + cfg.url;
    webkit_web_view_load_uri(view, url.c_str());
    return ok_status();
  }
};

GtkShell::GtkShell() : GtkShell(ShellOptions{}) {}
GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.automation) forbid_remote_control();
  impl_->options = options;
}
GtkShell::~GtkShell() = default;

Status<> GtkShell::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  Impl& s = *impl_;
  s.context = std::move(context);
  s.events = std::make_unique<bridge::EventHub>(s, "main");
  StationPaths paths{platform::config_dir(s.context.config.identifier)};
  s.station = std::make_unique<Station>(s.context.config, paths, *s.events);
  // Opening the database (its file checked, its schema read by each
  // connection) overlaps the window's start and the page's loading.
  s.station->warm_database();
  s.router = std::make_unique<bridge::Router>(*s.station, s, *s.events);
  bridge::register_shell_plugins(*s.router, *s.station);

  if (const WindowConfig* main = s.context.config.window("main")) {
    if (auto built = s.build_window(*main); !built) return built;
  }
  if (auto setup = s.setup_app(); !setup) return setup;
  if (s.window) gtk_widget_show_all(s.window);
  start_heap_trimming();
  gtk_main();
  s.view = nullptr;
  return ok_status();
}

}  // namespace station::shell
