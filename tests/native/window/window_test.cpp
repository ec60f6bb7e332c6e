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
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "assets/asset_table.hpp"
#include "core/app/startup.hpp"
#include "core/commands/json_reader.hpp"
#include "shell/gtk_shell.hpp"

namespace {

// The GTK callbacks below get no user data and work on these variables instead. They are never
// reset, which is fine as long as each test has a process of its own.
std::string g_foreign_origin;
// Unset until the probe has ended. on_load_changed also reads it, so that a later page load does
// not start the probe again.
std::optional<std::string> g_report;
const char* g_probe = nullptr;  // the page check the running test asked for
// Empty means that no picture is wanted; only the pairing test sets it, before the window runs.
std::string g_snapshot_path;
// Stays empty when the picture was written, so the test can compare it with an empty text.
std::string g_snapshot_error;
std::pair<int, int> g_default_size{-1, -1};  // the main window's start-up size, read as the probe ends

// Collected from the first line of the document, before any page script.
constexpr const char* kViolationRecorder = R"js(
  window.__violations = [];
  document.addEventListener('securitypolicyviolation',
    (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
  // Every command the page sends over the ipc: scheme, in order.
  window.__ipcCalls = [];
  const pageFetch = window.fetch.bind(window);
  // A hostile call may name its command with an escape that is no UTF-8;
  // the record keeps it as sent, and the call itself still goes out.
  const commandOf = (name) => { try { return decodeURIComponent(name); } catch { return name; } };
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    // The key request is the bridge's own, not a command.
    if (url.startsWith('ipc://localhost/') && url !== 'ipc://localhost/.call-key') window.__ipcCalls.push(commandOf(url.slice(16)));
    return pageFetch(input, init);
  };
  // And every command it sends as a script message.
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dorvane;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      if (Array.isArray(message)) window.__ipcCalls.push(message[1]);
      return post(message);
    };
  }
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
  // The same as script messages, with the page's key and without.
  const key = (await raw('.call-key', '{}')).value;
  report.keyIsHex = /^[0-9a-f]{32}$/.test(key);
  const handler = window.webkit.messageHandlers.dorvane;
  const message = async (m) => {
    try {
      return JSON.parse(await handler.postMessage(m));
    } catch (e) {
      return 'error: ' + e;
    }
  };
  report.messageVersion = await message([key, 'plugin:app|version', '{}']);
  report.messageWrongKey = await message(['0'.repeat(32), 'plugin:app|version', '{}']);
  report.messageNoKey = await message(['', 'read_config', '{}']);
  report.messageNotList = await message(42);
  report.messageWrongTypes = await message([key, 7, { name: 'x' }]);
  report.messageHalfChar = await message([key, 'hello', '{"name":"' + String.fromCharCode(0xd800) + '"}']);
  report.messageTooLarge = await message([key, 'hello', '{"name":"' + 'x'.repeat(17 * 1024 * 1024) + '"}']);
  report.messageNested = await message([key, 'hello', '{"name":' + '['.repeat(40000) + ']'.repeat(40000) + '}']);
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

// Last step of the pairing probe: writes the visible page as a PNG and then ends the main loop.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // A null surface means failure, with the reason in error when there is one. Otherwise the
  // surface belongs to this function, which destroys it below.
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    g_snapshot_error = error ? error->message : "no snapshot";
    if (error) g_error_free(error);
  } else {
    if (cairo_surface_write_to_png(surface, g_snapshot_path.c_str()) != CAIRO_STATUS_SUCCESS)
      g_snapshot_error = "cannot write " + g_snapshot_path;
    cairo_surface_destroy(surface);
  }
  // Reached on success and on failure alike; without it the shell's run would never return and the
  // test would hang.
  gtk_main_quit();
}

// Takes the page's answer, stores it as text for run_probe, and then either ends the main loop or
// hands that duty to on_snapshot.
void on_probe_done(GObject* source, GAsyncResult* result, gpointer) {
  // Read while the view still sits in its window. GTK returns the default size that was set, not
  // the current one, so the lockdown covering the whole monitor does not alter it.
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(source)); GTK_IS_WINDOW(top))
    gtk_window_get_default_size(GTK_WINDOW(top), &g_default_size.first, &g_default_size.second);
  GError* error = nullptr;
  // Waits for the promise the probe returns; a null value means that the script threw or could not
  // run.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    // The text is a fresh allocation and the value a reference of our own, so both are released
    // after the copy into g_report.
    char* text = jsc_value_to_string(value);
    g_report = text;
    g_free(text);
    g_object_unref(value);
  } else {
    // This text is not JSON, so run_probe's parse yields no object and its failure message shows
    // the reason in full.
    g_report = std::string("probe failed: ") + (error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  // Compares pointers, not texts: run_probe passes on the very constant the test named. The
  // picture is taken asynchronously, so this path returns without quitting and leaves that to
  // on_snapshot.
  if (g_probe == kPairingProbe && !g_snapshot_path.empty()) {
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, nullptr);
    return;
  }
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Earlier load stages are ignored because the probes need the document. After a report exists,
  // further loads must not start another probe.
  if (event != WEBKIT_LOAD_FINISHED || g_report) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // Each key of this dictionary becomes a variable inside the probe, which is where the scripts
  // get `foreign` from. Probes that do not use it are given it all the same.
  g_variant_dict_insert(&args, "foreign", "s", g_foreign_origin.c_str());
  // The probe text is the body of an async function, so it may use await and return. The length -1
  // marks it as ending at its zero byte.
  webkit_web_view_call_async_javascript_function(view, g_probe, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_probe_done, nullptr);
}

// A loopback server that answers every request with a small script and
// counts what it served.
class ForeignServer {
 public:
  // Binds and listens before the thread starts, so origin() is complete and connections are
  // accepted as soon as the object exists.
  ForeignServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only, with the port left at zero: the system picks a free one, so test processes
    // running side by side do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port the system chose is known only after the bind, and comes back in network byte
    // order.
    port_ = ntohs(addr.sin_port);
    // One thread serves one connection at a time. It starts last, when the descriptor and port it
    // depends on are already set.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor shuts the listening socket down, which makes accept fail; that is how the
        // thread normally ends.
        if (c < 0) return;
        // Published before stopping_ is read, while the destructor sets stopping_ before it reads
        // serving_. So either this thread sees the stop or the destructor sees this connection;
        // with the order swapped on either side, both could miss and the read would block the
        // join.
        serving_ = c;
        if (stopping_) {
          ::close(c);
          return;
        }
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        // Zero or less means that the peer closed or the destructor cut the connection without a
        // request, and nothing is counted. A request for /reachable is recorded below but does not
        // count as a script.
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("foreign.js") != std::string_view::npos)
          ++scripts_served;
        if (n > 0) {
          std::string_view head(buf, static_cast<std::size_t>(n));
          // Keeps the request line alone, such as "GET /reachable HTTP/1.1". If no line end was
          // read, the whole text is kept.
          auto line = head.substr(0, head.find("\r\n"));
          // The test reads this list from the main thread, so the append needs the lock.
          std::lock_guard lock(mutex_);
          request_lines_.emplace_back(line);
        }
        // Leaves a mark on the page if it is ever run; the probe reports that mark as foreignRan.
        const std::string body = "window.__foreign = true;";
        // The reply is valid JavaScript and open to every origin, so the server itself gives the
        // browser no ground to refuse it. A refusal then points to the page's policy.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nAccess-Control-Allow-Origin: *\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ssize_t w = ::write(c, reply.data(), reply.size());
        (void)w;
        // Withdrawn before the descriptor is closed, because afterwards the same number may be
        // given to something else.
        serving_ = -1;
        ::close(c);
      }
    });
  }
  // Wakes the thread out of whichever call it is blocked in, the accept or a read, and waits for
  // it before the members it uses are destroyed.
  ~ForeignServer() {
    // The browser may hold a connection open without asking anything (a
    // preconnect); the read on it must not keep the server waiting.
    stopping_ = true;
    // Shut down, not closed: the blocked read returns, and the serving thread remains the one that
    // closes this descriptor.
    if (int c = serving_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // A std::thread that is still joinable when destroyed ends the whole program, so the join
    // cannot be left out.
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Atomic because the server thread adds to it while the test may read it.
  std::atomic<int> scripts_served{0};
  // Hands out a copy made under the lock, so the caller can walk through it while the server goes
  // on recording.
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return request_lines_;
  }

 private:
  // Guards request_lines_ alone; the other values shared with the thread while it runs are atomic.
  std::mutex mutex_;
  std::vector<std::string> request_lines_;
  // The connection being served, or -1 when there is none.
  std::atomic<int> serving_{-1};
  std::atomic<bool> stopping_{false};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

namespace {

using station::Json;

// The shell's own commands, asked from the page, with what the page itself
// knows to compare them with.
constexpr const char* kShellProbe = R"js(
  // The page's bridge comes with its scripts; wait for it to be there.
  for (let i = 0; i < 3000 && !window.__dorvane; i++) await new Promise((r) => setTimeout(r, 20));
  const call = (command, args) => window.__dorvane.invoke(command, args).then(
    (value) => ({ ok: true, value: value === undefined ? null : value }),
    (error) => ({ ok: false, error: String(error) }));
  const names = (group, list) => list.map((n) => 'plugin:' + group + '|' + n);
  const waitFor = async (ok) => { for (let i = 0; i < 3000 && !(await ok()); i++) await new Promise((r) => setTimeout(r, 20)); return ok(); };
  const flag = async (name) => (await call('plugin:window|' + name, { label: 'main' })).value;
  const state = async () => ({ decorated: await flag('is_decorated'), fullscreen: await flag('is_fullscreen'),
    onTop: await flag('is_always_on_top'), size: await flag('inner_size'),
    page: { width: window.innerWidth, height: window.innerHeight } });
  // The application locks the window down as it starts: once it shows its
  // first screen and the window has lost its frame and covers the monitor
  // (the window manager applies the two one after the other), the lockdown
  // has run.
  const report = { answers: {}, page: {}, lockdown: {} };
  const coversScreen = async () => {
    const size = await flag('inner_size');
    return !!size && size.width === Math.trunc(screen.width * devicePixelRatio) &&
      size.height === Math.trunc(screen.height * devicePixelRatio);
  };
  report.lockdown.firstScreen = await waitFor(() => document.querySelector('[data-screen]') !== null);
  report.lockdown.entered = await waitFor(async () => (await flag('is_decorated')) === false && (await coversScreen()));
  report.lockdown.locked = await state();
  report.lockdown.exit = await call('exit_lockdown');
  report.lockdown.left = await waitFor(async () => (await flag('is_decorated')) === true);
  report.lockdown.unlocked = await state();
  const windowQueries = names('window', ['activity_name', 'available_monitors', 'current_monitor',
    'cursor_position', 'get_all_windows', 'inner_position', 'inner_size', 'internal_toggle_maximize',
    'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen',
    'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible',
    'outer_position', 'outer_size', 'primary_monitor', 'scale_factor', 'scene_identifier', 'theme', 'title']);
  const others = [...names('webview', ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size']),
    ...names('app', ['name', 'identifier', 'bundle_type', 'supports_multiple_windows', 'shell_version', 'version'])];
  for (const name of [...windowQueries, ...others]) report.answers[name] = await call(name, { label: 'main' });
  report.answers['monitor_from_point inside'] = await call('plugin:window|monitor_from_point', { x: 1, y: 1 });
  report.answers['monitor_from_point outside'] = await call('plugin:window|monitor_from_point', { x: -1e6, y: -1e6 });
  report.answers['monitor_from_point text'] = await call('plugin:window|monitor_from_point', { x: 'one', y: 1 });
  report.answers['title of another window'] = await call('plugin:window|title', { label: 'settings' });
  report.answers['title without a label'] = await call('plugin:window|title', {});
  report.answers['label of the wrong type'] = await call('plugin:window|is_visible', { label: 7 });
  report.answers.emit = await call('plugin:event|emit', { event: 'probe-emitted', payload: { n: 1 } });
  report.answers.emit_to = await call('plugin:event|emit_to', { target: { kind: 'WebviewWindow', label: 'main' }, event: 'probe-emitted' });
  report.answers['emit_to unknown kind'] = await call('plugin:event|emit_to', { target: { kind: 'Everywhere' }, event: 'x' });
  report.answers.register_listener = await call('plugin:app|register_listener', { event: 'probe-app', handler: 5 });
  report.answers.remove_listener = await call('plugin:app|remove_listener', { event: 'probe-app', id: 1 });
  report.answers.app_config_dir = await call('plugin:path|resolve_directory', { directory: 13 });
  report.answers.join = await call('plugin:path|join', { paths: ['a', 'b/../c', 'd.txt'] });
  report.answers.resources_close = await call('plugin:resources|close', { rid: 3 });
  report.answers.menu = await call('plugin:menu|new', {});
  report.answers.tray = await call('plugin:tray|new', {});
  report.answers.image = await call('plugin:image|new', {});
  for (const name of ['plugin:process|exit', 'plugin:updater|check', 'plugin:window|set_fullscreen'])
    report.answers[name] = await call(name, {});
  report.page = { dpr: window.devicePixelRatio, innerWidth: window.innerWidth, innerHeight: window.innerHeight,
    screenWidth: screen.width, screenHeight: screen.height };
  return JSON.stringify(report);
)js";

// Everything the shell must refuse, each followed until the shell has
// decided, so that a missing check shows as a failure rather than a race.
constexpr const char* kRefusalProbe = R"js(
  const waitFor = async (ok) => { for (let i = 0; i < 3000 && !ok(); i++) await new Promise((r) => setTimeout(r, 20)); return ok(); };
  await waitFor(() => window.__dorvane);
  const report = { at: {} };
  const started = performance.now();
  const mark = (name) => { report.at[name] = Math.round(performance.now() - started); };
  const ipc = (command) => 'ipc://localhost/' + encodeURIComponent(command);

  // A GET carries no body, so it would reach the version query with none.
  report.get = await fetch(ipc('plugin:app|version'), { method: 'GET' }).then((r) => r.json(), (e) => 'failed: ' + e);

  // Leaving the program's own origin, in place and in a new window.
  location.href = foreign + '/navigated';
  mark('navigating');
  report.navigationDecided = await waitFor(() => (window.__decisions || []).some((d) => d.uri.endsWith('/navigated')));
  const link = document.createElement('a');
  link.href = foreign + '/link';
  link.target = '_blank';
  document.body.appendChild(link);
  link.click();
  report.linkDecided = await waitFor(() => (window.__decisions || []).some((d) => d.uri.endsWith('/link')));
  mark('link');
  report.opened = window.open(foreign + '/popup') === null ? 'null' : 'a window';
  report.popupDecided = await waitFor(() => (window.__decisions || []).some((d) => d.uri.endsWith('/popup')));
  mark('popup');
  report.decisions = (window.__decisions || []).filter((d) => d.uri.startsWith(foreign));

  // A frame of another origin (a sandboxed frame has an opaque one) tries
  // to replace the enrolment file.
  const heard = new Promise((resolve) => window.addEventListener('message', (e) => {
    if (e.data && e.data.hostileFrame) resolve(e.data);
  }));
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.src = 'index.html#hostile-frame';
  document.body.appendChild(frame);
  report.hostileFrame = await heard;
  mark('frame');

  // Another browser view of the same program, same origin, tries the same.
  report.otherViewDone = await waitFor(() => window.__otherView !== undefined);
  report.otherView = window.__otherView;
  mark('other view');

  report.config = await window.__dorvane.invoke('read_config').catch((e) => 'error: ' + e);
  return JSON.stringify(report);
)js";

// Injected into every frame; acts only in the hostile frame.
constexpr const char* kHostileFrame = R"js(
  if (window.top !== window && location.hash === '#hostile-frame') {
    const body = JSON.stringify({ cfg: { machine_id: 'hostile-frame' } });
    const post = { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body };
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dorvane;
    Promise.all([
      fetch('ipc://localhost/write_config', post).then((r) => r.text(), (e) => 'unreadable: ' + e.name),
      fetch('ipc://localhost/.call-key', post).then((r) => r.text(), (e) => 'unreadable: ' + e.name),
      handler ? handler.postMessage(['', 'write_config', body]).then((a) => a, (e) => 'failed: ' + e) : 'no handler',
    ]).then(([outcome, key, message]) => parent.postMessage({ hostileFrame: true, outcome, key, message }, '*'));
  }
)js";

// Runs in the second view and tries the scheme, the key request and the script message in turn.
// Its machine_id differs from the hostile frame's, so the configuration read at the end would show
// which of them got through. It returns an object, not a text, which is why the answer is fetched
// as JSON.
constexpr const char* kOtherViewCall = R"js(
  const body = JSON.stringify({ cfg: { machine_id: 'other-view' } });
  const post = { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body };
  const scheme = await fetch('ipc://localhost/write_config', post).then((r) => r.json(), (e) => 'failed: ' + e);
  const key = await fetch('ipc://localhost/.call-key', post).then((r) => r.json(), (e) => 'failed: ' + e);
  // The view shares the main view's message handler; without the key its
  // message is refused like its scheme call.
  const message = await window.webkit.messageHandlers.dorvane.postMessage(['', 'write_config', body])
    .then((a) => JSON.parse(a), (e) => 'failed: ' + e);
  return { scheme, key, message };
)js";

// Set only by attach_refusal_checks. The signal hooks compare against it to tell the main view
// from the second one.
WebKitWebView* g_main_view = nullptr;
WebKitWebView* g_other_view = nullptr;

// Passes facts to the page by assigning a global variable that the probe polls. No answer is asked
// for, so a failing script would show only as the probe's wait running out.
void tell_page(const std::string& script) {
  if (g_main_view) webkit_web_view_evaluate_javascript(g_main_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Every navigation decision of the main view, in the order asked. The
// record lists whether it got past the shell's own handler.
struct Decision {
  // The address that was asked for; empty if a window.open request carried none.
  std::string uri;
  std::string kind;  // "navigation", "new-window" (a link to a new window) or "create" (window.open)
  // Starts false and is turned true only by on_decision_passed, which runs when the shell's
  // handler let the request go on.
  bool escaped = false;
};
// Filled and read by callbacks of the GTK main loop, so it has no lock. The last entry is the
// request now being decided, and on_decision_passed relies on that.
std::vector<Decision> g_decisions;

// Answers the address a navigation or new-window decision is about, and an empty text for any
// other kind. Response decisions are of a different type and hold no navigation action, so they
// must be turned away before the cast.
std::string decision_uri(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return {};
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The library may answer a null address, from which a std::string must not be built.
  return uri ? uri : "";
}

// Sends the complete list each time, so several queued calls do no harm: a later one repeats or
// extends what an earlier one sent. By the time it runs, the escaped marks of the finished
// emission are set.
gboolean report_decisions(gpointer) {
  Json list = Json::array();
  for (const auto& d : g_decisions) list.push_back(Json{{"uri", d.uri}, {"kind", d.kind}, {"escaped", d.escaped}});
  // The JSON text is also a valid JavaScript literal, so it can be assigned as it stands.
  tell_page("window.__decisions = " + list.dump() + ";");
  // Runs once for each g_idle_add; keeping the source would send the list again and again.
  return G_SOURCE_REMOVE;
}

// Runs before any handler: the decision has been asked for.
gboolean on_decision_asked(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  // The hook sees this signal from every web view in the process, and values[0] is the view that
  // sent it. For other views it still returns TRUE, because FALSE would remove the hook for good.
  if (n < 3 || g_value_get_object(&values[0]) != g_main_view) return TRUE;
  auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
  auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  std::string uri = decision_uri(decision, type);
  // Decisions without an address, such as those about responses, are not recorded.
  if (!uri.empty()) {
    // The escaped mark is left at its default of false until the shell's handler has had its turn.
    g_decisions.push_back({uri, type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? "navigation" : "new-window"});
    g_idle_add(report_decisions, nullptr);  // after the whole emission
  }
  return TRUE;  // keep the hook
}

// window.open asks the view for a new one, with no policy decision first.
gboolean on_create_asked(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  // Two values here, the view and the navigation action, where decide-policy has three.
  if (n < 2 || g_value_get_object(&values[0]) != g_main_view) return TRUE;
  auto* action = static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1]));
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  // Recorded even without an address, so that an attempt to open a window leaves a trace either
  // way.
  g_decisions.push_back({uri ? uri : "", "create"});
  g_idle_add(report_decisions, nullptr);
  return TRUE;
}

// Connected after the shell's handler: runs only for what the shell let
// through. Anything outside the program's origin is then recorded as
// escaped and stopped here, so the page survives to report it.
gboolean on_decision_passed(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  std::string uri = decision_uri(decision, type);
  // The hook added this same request at the start of the emission, so it must be the last entry;
  // if it is not, nothing is marked. FALSE leaves the decision to whoever comes next.
  if (uri.empty() || g_decisions.empty() || g_decisions.back().uri != uri) return FALSE;
  // Loading one of the program's own pages in place is normal and goes on. A new window is marked
  // as escaped whatever its address, since the exemption covers only navigation.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with("dorvane://localhost/")) return FALSE;
  g_decisions.back().escaped = true;
  // Stops the load itself, and TRUE below tells the library that the decision is made, so its
  // default handling does not go ahead.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Carries the second view's result over to the main page, where the refusal probe is waiting for
// it.
void on_other_view_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Json outcome;
  if (value) {
    // Gives the returned object as JSON text in a fresh allocation. It can be null for a value
    // with no JSON form, which is why the next line has a fallback.
    char* text = jsc_value_to_json(value, 0);
    outcome = Json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    g_object_unref(value);
  } else {
    // A failure is passed on as a plain text. The main page's wait then ends with something to
    // show instead of running its full time.
    outcome = std::string("script failed: ") + (error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  // The probe waits until this variable is no longer undefined, so it is set on success and on
  // failure alike.
  tell_page("window.__otherView = " + outcome.dump() + ";");
}

void on_other_view_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The calls go out once in the process, even if the view reports a finished load again.
  static bool asked = false;
  if (event != WEBKIT_LOAD_FINISHED || asked) return;
  asked = true;
  // No arguments are passed, as the script uses nothing from outside; the handler receives what
  // its return statement gives.
  webkit_web_view_call_async_javascript_function(view, kOtherViewCall, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_other_view_answer, nullptr);
}

// Arms everything the refusal probe reports on: the hostile frame script, the record of decisions
// and the second view. The other probes run without it, so their pages see none of this.
void attach_refusal_checks(WebKitWebView* view) {
  // Set before the hooks are installed, because they ignore every view but this one.
  g_main_view = view;
  // Without the browser's own pop-up blocker, a script's window.open
  // reaches the shell as a click on a link to a new window would.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Injected into all frames, because the hostile calls must come from inside the child frame. The
  // violation recorder, by contrast, goes into the top frame only.
  WebKitUserScript* hostile = webkit_user_script_new(kHostileFrame, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, hostile);
  // The content manager holds its own reference, so the one from creating the script is given
  // back.
  webkit_user_script_unref(hostile);
  // A hook runs ahead of the connected handlers, so the request is on record even when the shell
  // refuses it and later handlers are never reached.
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_decision_asked, nullptr,
                             nullptr);
  // Handlers run in the order they were connected and a TRUE answer ends the emission. This one
  // must therefore come after the shell's own, or it would mark every foreign request as escaped.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decision_passed), nullptr);
  g_signal_add_emission_hook(g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW), 0, on_create_asked, nullptr, nullptr);

  // A second view in the same web context, so its calls reach the same
  // scheme handler, showing the program's own page.
  g_other_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  // The second view needs a window to live in; an offscreen one gives it that without a second
  // window on the screen.
  GtkWidget* holder = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(g_other_view));
  gtk_widget_show_all(holder);
  // Connected before the load below is started, so its finished event cannot be missed.
  g_signal_connect(g_other_view, "load-changed", G_CALLBACK(on_other_view_loaded), nullptr);
  webkit_web_view_load_uri(g_other_view, "dorvane://localhost/index.html#other-view");
}

}  // namespace

// Hooks the test into the station's web view. It must be given the view before the page loads: the
// recorder has to be in place at document start, and the finished load is what sets the probe
// going.
void station_window_probe_attach(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Document start puts the listener and the wrapped fetch in place before the page's own scripts
  // run. Added any later, it would miss the first violations and the first commands, whose order
  // the pairing test checks.
  WebKitUserScript* script = webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Compared by pointer, like the pairing probe, so this works only with the constant itself.
  if (g_probe == kRefusalProbe) attach_refusal_checks(view);
}

namespace station {
namespace {

// Runs the real station window with `probe` as the page check, in a private
// configuration and runtime folder; answers the probe's report. Each test
// runs in a process of its own, so each gets a fresh window.
class StationWindow : public ::testing::Test {
 protected:
  // Prepares the private folders before run_probe builds the application, which looks up its
  // configuration through these variables. A skip leaves early, with root still empty and the
  // environment untouched.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    // Skips only when the table has neither the assets entry nor any script hash; one of the two
    // is enough to go on.
    if (assets::packed_assets().find("/assets/") == nullptr && assets::packed_assets().script_hashes().empty())
      GTEST_SKIP() << "the interface is not built into this program";
    // The process number keeps tests that run at the same time out of each other's folders.
    root = std::filesystem::temp_directory_path() / ("station-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "runtime");
    // The runtime folder must be open to its owner alone, as the XDG rules for XDG_RUNTIME_DIR
    // demand.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip, when root is still empty. The error code keeps a failed
    // removal from throwing and failing the test.
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  // Sets the globals the callbacks read, runs the shell until one of them ends the main loop, and
  // parses the text they left in g_report. Whatever goes wrong, the caller gets something that is
  // not an object, so each test asserts that first.
  Json run_probe(const char* probe) {
    g_foreign_origin = foreign.origin();
    g_probe = probe;
    auto context = build_app_context(assets::packed_assets());
    EXPECT_TRUE(context) << context.error();
    // EXPECT only records the failure, so this return is needed to keep the failed result from
    // being used below.
    if (!context) return Json();
    shell::GtkShell shell;
    // Blocks for the whole life of the window, until on_probe_done or on_snapshot quits the main
    // loop.
    auto ran = shell.run(std::move(context).value());
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_TRUE(g_report.has_value());
    // Parses without exceptions: an empty or broken report becomes a discarded value, which the
    // next check turns into a readable failure.
    Json report = Json::parse(g_report.value_or(""), nullptr, false);
    EXPECT_TRUE(report.is_object()) << g_report.value_or("no report");
    return report;
  }

  std::filesystem::path root;
  // Listens for the whole test, since it is built with the fixture and stopped only after
  // TearDown.
  ForeignServer foreign;
};

// Follows one page from boot through malformed calls to forbidden loads. The probe collects every
// answer first, so one wrong answer does not hide the ones after it.
TEST_F(StationWindow, BootsUnderItsPolicyAndRefusesWhatItForbids) {
  Json report = run_probe(kProbe);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["booted"], true) << *g_report;
  // Violations seen before the probe did anything. The list must be empty, or the page would not
  // get along with its own policy.
  EXPECT_EQ(report["bootViolations"], Json::array()) << *g_report;
  EXPECT_EQ(report["version"], "2.1.0");
  EXPECT_EQ(report["hello"], "Hello, window, from the Dorvane station core");
  // One body holds the byte FF inside an otherwise sound JSON text, the other is a lone C3, the
  // first half of a two-byte character.
  for (const char* key : {"badUtf8", "halfChar"}) {
    EXPECT_EQ(report[key]["ok"], false) << key << ": " << report[key].dump();
    EXPECT_NE(report[key].value("error", "").find("invalid argument `arguments` for command `hello`"), std::string::npos)
        << report[key].dump();
  }
  // EF BF BD is the UTF-8 form of the replacement character: the bad byte is quoted back replaced,
  // so the answer itself stays readable.
  EXPECT_NE(report["badUtf8"].value("error", "").find("\xEF\xBF\xBD"), std::string::npos) << report["badUtf8"].dump();
  // The escape %FF in the command name decodes to a byte that is no UTF-8, and the name is echoed
  // with the replacement character in its place.
  EXPECT_EQ(report["badName"], (Json{{"ok", false}, {"error", "command hel\xEF\xBF\xBDlo not found"}}));
  // The probe sends 17 times 1024 times 1024 letters, 17825792 in all, against a limit of 16777216
  // bytes.
  EXPECT_EQ(report["tooLarge"], (Json{{"ok", false}, {"error", "the call is larger than 16 MiB and was not read"}}));
  // The body opens 40000 lists, far past the 256 levels allowed, and must come back as an error
  // and not exhaust the stack.
  EXPECT_NE(report["nested"].value("error", "").find("nest deeper than 256 levels"), std::string::npos)
      << report["nested"].dump().substr(0, 300);
  // The key is asked for over the scheme by the page itself; the message checks that follow depend
  // on having it.
  EXPECT_EQ(report["keyIsHex"], true) << *g_report;
  // The good case comes first: with the key the message way works, so the refusals below are due
  // to what was changed in them.
  EXPECT_EQ(report["messageVersion"], (Json{{"ok", true}, {"value", "2.1.0"}}));
  const std::string refused_text = "call refused: it does not come from the station page";
  EXPECT_EQ(report["messageWrongKey"], (Json{{"ok", false}, {"error", refused_text}}));
  EXPECT_EQ(report["messageNoKey"], (Json{{"ok", false}, {"error", refused_text}}));
  // One sends the bare number 42. The other has the right key but a number and an object where
  // texts belong, so a good key alone is not enough.
  for (const char* key : {"messageNotList", "messageWrongTypes"})
    EXPECT_EQ(report[key], (Json{{"ok", false}, {"error", "a call is [key, command, body], three texts"}})) << key;
  // Half a character cannot travel as UTF-8: whatever the engine makes of
  // it, the answer is an envelope.
  EXPECT_TRUE(report["messageHalfChar"].is_object() && report["messageHalfChar"].contains("ok"))
      << report["messageHalfChar"].dump();
  // Script messages get the same size limit and the same words as scheme calls.
  EXPECT_EQ(report["messageTooLarge"], (Json{{"ok", false}, {"error", "the call is larger than 16 MiB and was not read"}}));
  EXPECT_NE(report["messageNested"].value("error", "").find("nest deeper than 256 levels"), std::string::npos)
      << report["messageNested"].dump().substr(0, 300);
  // Asked after all the malformed calls, to show that the bridge and the page still work.
  EXPECT_EQ(report["again"], "Hello, again, from the Dorvane station core");
  EXPECT_EQ(report["remoteFetch"], "refused");
  EXPECT_EQ(report["loopbackFetch"], "loaded");
  EXPECT_EQ(report["foreignScript"], "refused");
  EXPECT_EQ(report["foreignRan"], false);
  // The server's own count completes the page's view: the script did not merely fail to run, it
  // was never asked for.
  EXPECT_EQ(foreign.scripts_served.load(), 0);
  // In the order the probe tried them, with the boot violations cut off the front. The loopback
  // fetch between the two was permitted and so adds no entry.
  const Json expected_violations = {"connect-src http://192.0.2.10/probe", "script-src-elem " + foreign.origin() + "/foreign.js"};
  EXPECT_EQ(report["violations"], expected_violations) << *g_report;
}

// Compares the shell's answers with what the page measures for itself. All the queries are made
// after the lockdown has been left, so they describe the ordinary window.
TEST_F(StationWindow, AnswersTheShellsOwnCommandsFromTheRealWindow) {
  Json report = run_probe(kShellProbe);
  ASSERT_TRUE(report.is_object());
  // The compiled-in default icon is the 32 by 32 one.
  GList* defaults = gtk_window_get_default_icon_list();
  ASSERT_NE(defaults, nullptr);
  // Looks at the first icon of the list only; the pixbuf stays with GTK.
  auto* small = GDK_PIXBUF(defaults->data);
  EXPECT_EQ(gdk_pixbuf_get_width(small), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(small), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(small));
  // Frees the list cells but not the icons in them, which this code does not own.
  g_list_free(defaults);

  // The application's own start-up locked the window down; the probe let
  // it out again before asking about it.
  const Json& lockdown = report["lockdown"];
  EXPECT_EQ(lockdown["firstScreen"], true) << lockdown.dump();
  // The probe counts the lockdown as entered only when the frame is gone and the inner size equals
  // the whole screen, so seeing just one of the two is not enough.
  EXPECT_EQ(lockdown["entered"], true) << lockdown.dump();
  // The command returns nothing; the probe turns undefined into null, because JSON would drop the
  // key.
  EXPECT_EQ(lockdown["exit"], (Json{{"ok", true}, {"value", nullptr}})) << lockdown.dump();
  EXPECT_EQ(lockdown["left"], true) << lockdown.dump();

  const Json& a = report["answers"];
  const Json& page = report["page"];
  // Answers the value of a successful call and records a failure otherwise, without stopping the
  // test. The name must be one the probe asked about: looking up an absent key in a const Json is
  // undefined.
  auto value = [&](const std::string& name) -> Json {
    EXPECT_EQ(a[name]["ok"], true) << name << ": " << a[name].dump();
    return a[name]["value"];
  };
  auto error = [&](const std::string& name) -> std::string {
    EXPECT_EQ(a[name]["ok"], false) << name << ": " << a[name].dump();
    // If there is no error text, the whole answer is returned instead, so the comparison fails
    // with something worth reading.
    return a[name]["error"].is_string() ? a[name]["error"].get<std::string>() : a[name].dump();
  };
  // The page measures in CSS pixels and the shell answers in device pixels, so sizes are
  // multiplied by this before they are compared.
  const double dpr = page["dpr"];
  // Fractions are cut off, not rounded: 853 at a ratio of 1.5 is 1279.5 and becomes 1279. The
  // probe uses Math.trunc for the same reason.
  const Json view_size = {{"width", static_cast<int>(page["innerWidth"].get<double>() * dpr)},
                          {"height", static_cast<int>(page["innerHeight"].get<double>() * dpr)}};

  // It opened at its start-up size; the lockdown took its frame and made
  // it cover the whole monitor, and letting it out gave the frame back.
  EXPECT_EQ(g_default_size, (std::pair{1280, 800}));
  // Cut off in the same way as the view size, so the two can be compared exactly.
  const Json screen_size = {{"width", static_cast<int>(page["screenWidth"].get<double>() * dpr)},
                            {"height", static_cast<int>(page["screenHeight"].get<double>() * dpr)}};
  EXPECT_EQ(lockdown["locked"]["decorated"], false) << lockdown.dump();
  EXPECT_EQ(lockdown["locked"]["size"], screen_size) << lockdown.dump();
  EXPECT_EQ(lockdown["unlocked"]["decorated"], true) << lockdown.dump();
  EXPECT_EQ(lockdown["unlocked"]["fullscreen"], false) << lockdown.dump();
  // Leaving the lockdown has to undo every part of it; a window left on top or in full screen
  // would still block the desktop.
  EXPECT_EQ(lockdown["unlocked"]["onTop"], false) << lockdown.dump();

  // The window as its page sees it: the view fills the window.
  EXPECT_EQ(value("plugin:window|title"), "Dorvane Station");
  EXPECT_EQ(value("plugin:window|inner_size"), view_size);
  EXPECT_EQ(value("plugin:webview|webview_size"), view_size);
  EXPECT_EQ(value("plugin:webview|webview_position"), (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(value("plugin:window|scale_factor"), dpr);
  const Json outer = value("plugin:window|outer_size");
  // Only a lower bound: how much a frame adds, if anything, is up to the window manager.
  EXPECT_GE(outer["width"].get<int>(), view_size["width"].get<int>());
  EXPECT_GE(outer["height"].get<int>(), view_size["height"].get<int>());
  for (const char* name : {"plugin:window|inner_position", "plugin:window|outer_position"}) {
    Json p = value(name);
    // Where the window lands is the window manager's choice, so only the type of the numbers is
    // checked.
    EXPECT_TRUE(p["x"].is_number_integer() && p["y"].is_number_integer()) << name << p.dump();
  }
  Json cursor = value("plugin:window|cursor_position");
  // The pointer position may be fractional, so any number will do here, unlike the window
  // positions.
  EXPECT_TRUE(cursor["x"].is_number() && cursor["y"].is_number()) << cursor.dump();

  // The state after the lockdown was left. The probe asks internal_toggle_maximize before
  // is_maximized, and the window is still expected not to be maximized.
  const std::pair<const char*, bool> flags[] = {
      {"is_decorated", true},   {"is_resizable", true}, {"is_maximizable", true}, {"is_minimizable", true},
      {"is_closable", true},    {"is_visible", true},   {"is_enabled", true},     {"is_fullscreen", false},
      {"is_minimized", false},  {"is_maximized", false}, {"is_always_on_top", false},
  };
  for (const auto& [name, expected] : flags) EXPECT_EQ(value(std::string("plugin:window|") + name), expected) << name;
  // Whether the window has the focus depends on the display it runs on, so either answer is
  // accepted.
  EXPECT_TRUE(value("plugin:window|is_focused").is_boolean());
  const Json theme = value("plugin:window|theme");
  EXPECT_TRUE(theme == "light" || theme == "dark") << theme.dump();
  // The second view belongs to another test, so the main window must be the only one listed.
  EXPECT_EQ(value("plugin:window|get_all_windows"), Json::array({"main"}));
  EXPECT_EQ(value("plugin:webview|get_all_webviews"), Json::array({{{"windowLabel", "main"}, {"label", "main"}}}));
  // Questions that have no meaning for this shell succeed with null; they are not errors.
  EXPECT_TRUE(value("plugin:window|activity_name").is_null());
  EXPECT_TRUE(value("plugin:window|scene_identifier").is_null());
  EXPECT_TRUE(value("plugin:window|internal_toggle_maximize").is_null());

  // The X screen is one monitor at the origin, as big as the page's screen.
  const Json monitors = value("plugin:window|available_monitors");
  // Asserted, because the next line takes the first entry and must not do so on an empty list.
  ASSERT_EQ(monitors.size(), 1u) << monitors.dump();
  const Json& screen = monitors[0];
  EXPECT_EQ(screen["position"], (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(screen["size"], (Json{{"width", static_cast<int>(page["screenWidth"].get<double>() * dpr)},
                                  {"height", static_cast<int>(page["screenHeight"].get<double>() * dpr)}}));
  EXPECT_EQ(screen["scaleFactor"], dpr);
  // Panels may take away part of the monitor, so the size of the work area is not compared with
  // the full one.
  EXPECT_TRUE(screen["workArea"]["size"]["width"].is_number_integer()) << screen.dump();
  // The whole description must be equal, not just the size, so the ways of asking for a monitor
  // cannot disagree.
  EXPECT_EQ(value("plugin:window|current_monitor"), screen);
  const Json primary = value("plugin:window|primary_monitor");
  // An X server need not name a primary monitor, so null is accepted as well.
  EXPECT_TRUE(primary.is_null() || primary == screen) << primary.dump();
  EXPECT_EQ(value("monitor_from_point inside"), screen);
  // A point a million pixels off the screen gives a successful null, while a coordinate of the
  // wrong type is an error, as checked further down.
  EXPECT_TRUE(value("monitor_from_point outside").is_null());

  // Devtools belong to development builds; this test build is not one.
  EXPECT_EQ(error("plugin:webview|internal_toggle_devtools"), "the developer tools are not part of this build");

  EXPECT_EQ(value("plugin:app|name"), "Dorvane Station");
  EXPECT_EQ(value("plugin:app|identifier"), "app.dorvane.station");
  EXPECT_EQ(value("plugin:app|version"), "2.1.0");
  EXPECT_TRUE(value("plugin:app|bundle_type").is_null());
  EXPECT_EQ(value("plugin:app|supports_multiple_windows"), false);
  // These functions report the library that is loaded at run time, not the headers the test was
  // built with, so a library update does not break the test.
  EXPECT_EQ(value("plugin:app|shell_version"), std::to_string(webkit_get_major_version()) + "." +
                                                   std::to_string(webkit_get_minor_version()) + "." +
                                                   std::to_string(webkit_get_micro_version()));
  EXPECT_TRUE(value("register_listener").is_number_integer());
  EXPECT_TRUE(value("remove_listener").is_null());
  EXPECT_TRUE(value("emit").is_null());
  EXPECT_TRUE(value("emit_to").is_null());
  // The path lies under the folder SetUp made, which also shows that the run did not touch the
  // user's own configuration.
  EXPECT_EQ(value("app_config_dir"), (root / "config" / "app.dorvane.station").string());
  // Joined from "a", "b/../c" and "d.txt": the ".." takes back "b", which leaves a/c/d.txt.
  EXPECT_EQ(value("join"), "a/c/d.txt");

  // Hostile or wrong arguments are answered, not obeyed.
  EXPECT_NE(error("monitor_from_point text").find("x"), std::string::npos);
  EXPECT_NE(error("title of another window").find("no window is labelled \"settings\""), std::string::npos);
  // A missing label means the main window. A label that names some other window is an error and
  // does not fall back in this way.
  EXPECT_TRUE(value("title without a label") == "Dorvane Station");
  EXPECT_FALSE(error("label of the wrong type").empty());
  EXPECT_FALSE(error("emit_to unknown kind").empty());
  // The probe never opened a resource, so closing number 3 must say so and not pretend to succeed.
  EXPECT_EQ(error("resources_close"), "resource 3 is not open");

  // These commands are unknown to this shell, whereas the next group is turned down by permission;
  // the two texts keep the cases apart.
  for (const char* group : {"menu", "tray", "image"})
    EXPECT_EQ(error(group), std::string("plugin:") + group + "|new is not supported by this shell");
  for (const char* name : {"plugin:process|exit", "plugin:updater|check", "plugin:window|set_fullscreen"})
    EXPECT_EQ(error(name), std::string(name) + " not allowed on window \"main\"");
}

// Each attempt is checked in two ways where possible: by the answer the caller got, and by whether
// anything changed, such as a request at the other server or a new machine_id.
TEST_F(StationWindow, ShutsOutEveryCallerAndPlaceButItsOwnPage) {
  Json report = run_probe(kRefusalProbe);
  ASSERT_TRUE(report.is_object());
  const std::string refused_text = "call refused: it does not come from the station page";
  // The type is tested first because a failed call is reported as a plain text such as "failed:
  // ...", and looking up a key in a text throws.
  auto is_refused = [&](const Json& envelope) {
    return envelope.is_object() && envelope["ok"] == false && envelope["error"] == refused_text;
  };

  // A GET: the envelope is readable (same page), and it is a refusal.
  EXPECT_TRUE(is_refused(report["get"])) << report.dump();

  // Navigation and new windows off the program's origin: asked, refused by
  // the shell itself, and nothing was fetched from the other origin.
  EXPECT_EQ(report["navigationDecided"], true);
  // True once the decision has been seen. Each wait makes up to 3000 tries 20 milliseconds apart,
  // so a missing decision takes at least a minute and then reports false.
  EXPECT_EQ(report["linkDecided"], true);
  EXPECT_EQ(report["popupDecided"], true);
  // In the order the probe made the attempts. The kind shows which route each took, and escaped
  // must be false on all three, meaning that the shell's handler stopped them before the test's
  // own did.
  const Json decisions = {{{"uri", foreign.origin() + "/navigated"}, {"kind", "navigation"}, {"escaped", false}},
                          {{"uri", foreign.origin() + "/link"}, {"kind", "new-window"}, {"escaped", false}},
                          {{"uri", foreign.origin() + "/popup"}, {"kind", "create"}, {"escaped", false}}};
  EXPECT_EQ(report["decisions"], decisions) << report.dump();
  // A null from window.open is how the page learns that no window was made.
  EXPECT_EQ(report["opened"], "null");
  // Any request at all is a failure, and each one is named; a refused navigation must not even
  // connect and ask.
  for (const auto& line : foreign.request_lines()) ADD_FAILURE() << "the other origin was asked: " << line;

  // A frame of another origin: its call reached the handler (the page's
  // policy lets ipc: through) but changed nothing.
  EXPECT_EQ(report["hostileFrame"]["hostileFrame"], true) << report.dump();
  // Its script message, without the page's key (which its scheme call
  // could not get), is refused.
  const Json frame_message = Json::parse(report["hostileFrame"].value("message", ""), nullptr, false);
  // The frame posts the raw answer text, so it is parsed first. A frame that had no message
  // handler would send a plain phrase, which does not parse and fails here.
  EXPECT_TRUE(is_refused(frame_message)) << report.dump();
  // The frame may be unable to read the reply or may read a refusal. Both are fine; only a reply
  // that carries a value would mean it got the key.
  EXPECT_EQ(report["hostileFrame"]["key"].get<std::string>().find("\"value\""), std::string::npos) << report.dump();
  // The other view's calls, from the same origin: readable, and refused;
  // it gets no key either.
  EXPECT_EQ(report["otherViewDone"], true);
  // The same refusal on all three ways in, so having the same origin as the page is not enough.
  for (const char* how : {"scheme", "key", "message"})
    EXPECT_TRUE(is_refused(report["otherView"][how])) << how << ": " << report.dump();
  // Read by the page itself after all the attempts, so it also shows that the rightful caller is
  // still served.
  ASSERT_TRUE(report["config"].is_object()) << report.dump();
  // This settles the frame's scheme call, whose own answer is not checked: had the write gone
  // through, its name would be in the file.
  EXPECT_NE(report["config"]["machine_id"], "hostile-frame");
  EXPECT_NE(report["config"]["machine_id"], "other-view");
}

// The position of the first call named `command`, or -1.
long position_of(const Json& calls, const std::string& command) {
  // Stops at the first match, because a command may be sent several times and the start-up order
  // is judged by its first use.
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == command) return static_cast<long>(i);
  // Below every real position, so a command that was never sent breaks the chain of comparisons
  // that uses it.
  return -1;
}

// Checks the start-up of a fresh profile from its visible screen back to the order of its
// commands.
TEST_F(StationWindow, StartsOnThePairingScreenThroughTheIpcScheme) {
  // Kept by the test run for a person to look at.
  const auto artefacts = std::filesystem::path(STATION_BINARY_DIR) / "test-artefacts";
  std::filesystem::create_directories(artefacts);
  // Setting the path is what asks for the picture: on_probe_done looks at it once the pairing
  // probe has ended.
  g_snapshot_path = (artefacts / "station-window-pairing.png").string();
  // Removes the picture of an earlier run, so the size check at the end cannot pass on an old
  // file.
  std::filesystem::remove(g_snapshot_path);

  Json report = run_probe(kPairingProbe);
  ASSERT_TRUE(report.is_object()) << g_report.value_or("no report");
  EXPECT_EQ(report["href"], "dorvane://localhost/index.html") << *g_report;
  // Asserted because the next line converts it to a text, which would throw if the page had no
  // module script.
  ASSERT_TRUE(report["script"].is_string()) << *g_report;
  const std::string script = report["script"];
  EXPECT_TRUE(script.starts_with("/assets/")) << script;
  // The page must name a script that is in the packed table; a stale file name in the page would
  // be caught here.
  EXPECT_NE(assets::packed_assets().find(script), nullptr) << script << " is not a packed asset";
  // Exactly one screen, so the pairing screen is not shown together with another.
  EXPECT_EQ(report["screens"], Json::array({"pairing"})) << *g_report;
  EXPECT_EQ(report["heading"], "Подключение станции");

  const Json& calls = report["calls"];
  ASSERT_TRUE(calls.is_array()) << *g_report;
  const long lockdown = position_of(calls, "enter_lockdown");
  const long scanners = position_of(calls, "configure_scanners");
  const long schema = position_of(calls, "plugin:sql|execute");
  const long enrolment = position_of(calls, "read_config");
  // The very first command, so nothing else is asked for while the window is still open to the
  // desktop.
  EXPECT_EQ(lockdown, 0) << *g_report;
  // With the lockdown at position 0, each later command must stand further on. One that was never
  // sent has position -1 and fails its comparison: 0 is not less than -1.
  EXPECT_LT(lockdown, scanners) << *g_report;
  EXPECT_LT(scanners, schema) << *g_report;
  EXPECT_LT(schema, enrolment) << *g_report;
  // The configuration folder was empty before the run, so the start-up itself must have created
  // this file.
  EXPECT_TRUE(std::filesystem::exists(root / "config" / "app.dorvane.station" / "station.json"));

  // Checked before the size, so that a failed picture is reported with its reason.
  EXPECT_EQ(g_snapshot_error, "");
  // A rough floor that rejects an empty or cut-off file; what the picture shows is left to the
  // person looking at it.
  EXPECT_GT(std::filesystem::file_size(g_snapshot_path), 1000u);
}

}  // namespace
}  // namespace station
