// The packed interface in the real station window: it boots under its
// policy, reaches the native side through the bridge, and the browser view
// refuses what the policy forbids. Needs an X display (the test command runs
// the native tests under Xvfb).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "assets/asset_table.hpp"
#include "core/app/startup.hpp"
#include "core/commands/json_reader.hpp"
#include "shell/gtk_shell.hpp"

namespace {

std::string g_foreign_origin;
std::optional<std::string> g_report;
// Which check runs in the page once it has loaded.
enum class Probe { Policy, Pairing };
Probe g_probe = Probe::Policy;
std::string g_snapshot_path;
std::string g_snapshot_error;

// Collected from the first line of the document, before any page script.
constexpr const char* kViolationRecorder = R"js(
  window.__violations = [];
  document.addEventListener('securitypolicyviolation',
    (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
  // Every command the page sends over the ipc: scheme, in order.
  window.__ipcCalls = [];
  const pageFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (url.startsWith('ipc://localhost/')) window.__ipcCalls.push(decodeURIComponent(url.slice(16)));
    return pageFetch(input, init);
  };
)js";

// Waits for the start-up to settle on the pairing screen of a new profile.
constexpr const char* kPairingProbe = R"js(
  const until = async (ok) => { for (let i = 0; i < 1500 && !ok(); i++) await new Promise((r) => setTimeout(r, 20)); };
  await until(() => document.querySelector('[data-screen=pairing]'));
  await document.fonts.ready;
  const script = document.querySelector('script[type=module]');
  return JSON.stringify({
    href: location.href,
    script: script ? new URL(script.src).pathname : null,
    screens: [...document.querySelectorAll('[data-screen]')].map((e) => e.getAttribute('data-screen')),
    heading: document.querySelector('[data-screen=pairing] h1')?.textContent ?? null,
    calls: window.__ipcCalls,
  });
)js";

// Runs once the page has loaded; `foreign` is a loopback origin of the test.
constexpr const char* kProbe = R"js(
  const until = async (ok) => { const end = Date.now() + 60000; while (!ok() && Date.now() < end) await new Promise((r) => setTimeout(r, 20)); };
  const root = document.getElementById('root');
  await until(() => root && root.childElementCount > 0);
  const report = { booted: !!(root && root.childElementCount), bootViolations: [...window.__violations] };
  report.version = await window.__dorvane.invoke('plugin:app|version').catch((e) => 'error: ' + e);
  report.hello = await window.__dorvane.invoke('hello', { name: 'window' }).catch((e) => 'error: ' + e);
  // Hostile calls straight at the scheme: the answer must be UTF-8 (the
  // decoder refuses anything else) and the window must stay.
  const raw = async (command, body) => {
    try {
      const r = await fetch('ipc://localhost/' + command, { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body });
      return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(await r.arrayBuffer()));
    } catch (e) {
      return 'error: ' + e;
    }
  };
  report.badUtf8 = await raw('hello', new Uint8Array([0x7b, 0x22, 0x6e, 0x61, 0x6d, 0x65, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]));
  report.halfChar = await raw('hello', new Uint8Array([0xc3]));
  report.badName = await raw('hel%FFlo', '{}');
  report.tooLarge = await raw('hello', '{"name":"' + 'x'.repeat(17 * 1024 * 1024) + '"}');
  report.nested = await raw('hello', '{"name":' + '['.repeat(40000) + '{"$channel":1}' + ']'.repeat(40000) + '}');
  report.again = await window.__dorvane.invoke('hello', { name: 'again' }).catch((e) => 'error: ' + e);
  // Plain HTTP to an address that is not this machine's.
  report.remoteFetch = await fetch('http://192.0.2.10/probe').then(() => 'loaded', () => 'refused');
  // The loopback origin is reachable for connections, so a refused script
  // from it is the policy's doing.
  report.loopbackFetch = await fetch(foreign + '/reachable', { mode: 'no-cors' }).then(() => 'loaded', () => 'refused');
  report.foreignScript = await new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = foreign + '/foreign.js';
    s.onload = () => resolve('loaded');
    s.onerror = () => resolve('refused');
    document.head.appendChild(s);
  });
  await until(() => window.__violations.length >= report.bootViolations.length + 2);
  report.foreignRan = window.__foreign === true;
  report.violations = window.__violations.slice(report.bootViolations.length);
  return JSON.stringify(report);
)js";

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    g_snapshot_error = error ? error->message : "no snapshot";
    if (error) g_error_free(error);
  } else {
    if (cairo_surface_write_to_png(surface, g_snapshot_path.c_str()) != CAIRO_STATUS_SUCCESS)
      g_snapshot_error = "cannot write " + g_snapshot_path;
    cairo_surface_destroy(surface);
  }
  gtk_main_quit();
}

void on_probe_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    char* text = jsc_value_to_string(value);
    g_report = text;
    g_free(text);
    g_object_unref(value);
  } else {
    g_report = std::string("probe failed: ") + (error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  if (g_probe == Probe::Pairing && !g_snapshot_path.empty()) {
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, nullptr);
    return;
  }
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_report) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "foreign", "s", g_foreign_origin.c_str());
  const char* probe = g_probe == Probe::Pairing ? kPairingProbe : kProbe;
  webkit_web_view_call_async_javascript_function(view, probe, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_probe_done, nullptr);
}

// A loopback server that answers every request with a small script and
// counts what it served.
class ForeignServer {
 public:
  ForeignServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("foreign.js") != std::string_view::npos)
          ++scripts_served;
        const std::string body = "window.__foreign = true;";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nAccess-Control-Allow-Origin: *\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ssize_t w = ::write(c, reply.data(), reply.size());
        (void)w;
        ::close(c);
      }
    });
  }
  ~ForeignServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> scripts_served{0};

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

void station_window_probe_attach(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script = webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

namespace station {
namespace {

TEST(StationWindow, BootsUnderItsPolicyAndRefusesWhatItForbids) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  if (assets::packed_assets().find("/assets/") == nullptr && assets::packed_assets().script_hashes().empty())
    GTEST_SKIP() << "the interface is not built into this program";

  // A private configuration and runtime folder for the station's files.
  auto root = std::filesystem::temp_directory_path() / ("station-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);

  ForeignServer foreign;
  g_foreign_origin = foreign.origin();
  auto context = build_app_context(assets::packed_assets());
  ASSERT_TRUE(context) << context.error();
  shell::GtkShell shell;
  auto ran = shell.run(std::move(context).value());
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(g_report.has_value());

  Json report = Json::parse(*g_report, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *g_report;
  EXPECT_EQ(report["booted"], true) << *g_report;
  EXPECT_EQ(report["bootViolations"], Json::array()) << *g_report;
  EXPECT_EQ(report["version"], "2.1.0");
  EXPECT_EQ(report["hello"], "Hello, window, from the Dorvane station core");
  for (const char* key : {"badUtf8", "halfChar"}) {
    EXPECT_EQ(report[key]["ok"], false) << key << ": " << report[key].dump();
    EXPECT_NE(report[key].value("error", "").find("invalid argument `arguments` for command `hello`"), std::string::npos)
        << report[key].dump();
  }
  EXPECT_NE(report["badUtf8"].value("error", "").find("\xEF\xBF\xBD"), std::string::npos) << report["badUtf8"].dump();
  EXPECT_EQ(report["badName"], (Json{{"ok", false}, {"error", "command hel\xEF\xBF\xBDlo not found"}}));
  EXPECT_EQ(report["tooLarge"], (Json{{"ok", false}, {"error", "the call is larger than 16 MiB and was not read"}}));
  EXPECT_NE(report["nested"].value("error", "").find("nest deeper than 256 levels"), std::string::npos)
      << report["nested"].dump().substr(0, 300);
  EXPECT_EQ(report["again"], "Hello, again, from the Dorvane station core");
  EXPECT_EQ(report["remoteFetch"], "refused");
  EXPECT_EQ(report["loopbackFetch"], "loaded");
  EXPECT_EQ(report["foreignScript"], "refused");
  EXPECT_EQ(report["foreignRan"], false);
  EXPECT_EQ(foreign.scripts_served.load(), 0);
  const Json expected_violations = {"connect-src http://192.0.2.10/probe", "script-src-elem " + foreign.origin() + "/foreign.js"};
  EXPECT_EQ(report["violations"], expected_violations) << *g_report;
  std::filesystem::remove_all(root);
}

// The position of the first call named `command`, or -1.
long position_of(const Json& calls, const std::string& command) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == command) return static_cast<long>(i);
  return -1;
}

TEST(StationWindow, StartsOnThePairingScreenThroughTheIpcScheme) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  if (assets::packed_assets().find("/assets/") == nullptr && assets::packed_assets().script_hashes().empty())
    GTEST_SKIP() << "the interface is not built into this program";

  auto root = std::filesystem::temp_directory_path() / ("station-window-pairing-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);

  // Kept by the test run for a person to look at.
  const auto artefacts = std::filesystem::path(STATION_BINARY_DIR) / "test-artefacts";
  std::filesystem::create_directories(artefacts);
  g_snapshot_path = (artefacts / "station-window-pairing.png").string();
  std::filesystem::remove(g_snapshot_path);
  g_probe = Probe::Pairing;

  auto context = build_app_context(assets::packed_assets());
  ASSERT_TRUE(context) << context.error();
  shell::GtkShell shell;
  auto ran = shell.run(std::move(context).value());
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(g_report.has_value());

  Json report = Json::parse(*g_report, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *g_report;
  EXPECT_EQ(report["href"], "dorvane://localhost/index.html") << *g_report;
  ASSERT_TRUE(report["script"].is_string()) << *g_report;
  const std::string script = report["script"];
  EXPECT_TRUE(script.starts_with("/assets/")) << script;
  EXPECT_NE(assets::packed_assets().find(script), nullptr) << script << " is not a packed asset";
  EXPECT_EQ(report["screens"], Json::array({"pairing"})) << *g_report;
  EXPECT_EQ(report["heading"], "Подключение станции");

  const Json& calls = report["calls"];
  ASSERT_TRUE(calls.is_array()) << *g_report;
  const long lockdown = position_of(calls, "enter_lockdown");
  const long scanners = position_of(calls, "configure_scanners");
  const long schema = position_of(calls, "plugin:sql|execute");
  const long enrolment = position_of(calls, "read_config");
  EXPECT_EQ(lockdown, 0) << *g_report;
  EXPECT_LT(lockdown, scanners) << *g_report;
  EXPECT_LT(scanners, schema) << *g_report;
  EXPECT_LT(schema, enrolment) << *g_report;
  EXPECT_TRUE(std::filesystem::exists(root / "config" / "app.dorvane.station" / "station.json"));

  EXPECT_EQ(g_snapshot_error, "");
  EXPECT_GT(std::filesystem::file_size(g_snapshot_path), 1000u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace station
