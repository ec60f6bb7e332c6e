#include "devhost/devhost.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "assets/asset_table.hpp"
#include "bridge/event_hub.hpp"
#include "bridge/plugins.hpp"
#include "bridge/router.hpp"
#include "bridge/wire.hpp"
#include "core/app/station.hpp"
#include "core/scanner/scanner_runtime.hpp"
#include "core/updater/updater_env.hpp"
#include "platform/paths.hpp"
#include "platform/test_clock.hpp"

namespace station::devhost {

using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = bridge::kMaxCallBodyBytes;
// A body is read in parts of this size and grows only as its bytes arrive:
// a declared length alone takes no memory.
constexpr std::size_t kBodyPart = 64 * 1024;
// How long accepting pauses when the process has no descriptor left and no
// connection can give one up.
constexpr std::chrono::milliseconds kAcceptPause{250};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Percent-decoding of one path segment; a malformed escape fails.
std::optional<std::string> percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string body_too_large_text() { return bridge::call_too_large_text(); }

const char* reason_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    default: return "Internal Server Error";
  }
}

// Calls and the event stream need the token; the interface's files do not.
bool needs_token(std::string_view target) {
  return target.starts_with("/ipc/") || target == "/events" || target.starts_with("/events?");
}

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// Headers that decide where a request goes and how long it is: a second
// copy could mean something else to a proxy in between than to this host.
// The token too: two copies must not let one of them pass unseen.
bool must_be_single(const std::string& name) {
  return name == "host" || name == "origin" || name == "content-length" || name == "x-dorvane-token";
}

// The reason a head is refused, or empty when it is taken.
std::string parse_head(std::string_view head, Request& req) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return "malformed request";
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return "malformed request";
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) continue;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return "malformed request";
    std::string name = lower(trim(h.substr(0, colon)));
    auto [it, added] = req.headers.try_emplace(name, trim(h.substr(colon + 1)));
    if (!added) {
      if (must_be_single(name)) return "repeated " + name + " header";
      it->second = trim(h.substr(colon + 1));
    }
  }
  return {};
}

// A length is decimal digits and nothing else: no sign, no space, no list.
std::optional<std::size_t> parse_length(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

struct DevHost::Impl final : bridge::Front {
  struct Connection;

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> loop{io.get_executor()};
  tcp::acceptor acceptor{io};
  HttpLimits limits;
  // Every open connection (the weak pointers of those that ended are
  // dropped as they are met); owned by the loop's thread.
  std::vector<std::weak_ptr<Connection>> connections;
  bool accepting = false;
  asio::steady_timer accept_pause{io};
  // The stop sources of `stop_on`: a signalfd and a copy of the input's
  // descriptor, closed when the host stops.
  asio::posix::stream_descriptor signal_watch{io};
  asio::posix::stream_descriptor input_watch{io};
  AppContext context;
  std::string token;
  std::uint16_t port = 0;
  std::unique_ptr<bridge::EventHub> events;
  // The router outlives the station: the station's tasks are joined when it
  // goes away, and their answers still pass through the router.
  std::unique_ptr<bridge::Router> router;
  std::unique_ptr<Station> station;
  std::vector<std::shared_ptr<Connection>> streams;

  ~Impl() override {
    // Workers of the station may still post while it stops; the loop is no
    // longer run, so their work is simply dropped with it.
    station.reset();
    router.reset();
    events.reset();
  }

  // The FIFO hand-off of the bridge: a strand keeps posting order.
  void post(std::function<void()> fn) override { asio::post(loop, std::move(fn)); }

  void deliver_event(std::uint64_t handler, const Json& event) override {
    broadcast(Json{{"kind", "event"}, {"handler", handler}, {"event", event}});
  }
  void deliver_channel(std::uint64_t channel, const Json& message) override {
    broadcast(Json{{"kind", "channel"}, {"channel", channel}, {"message", message}});
  }

  void broadcast(const Json& message);
  // A stop from any thread: it comes after what was posted before it.
  void request_stop() {
    asio::post(loop, [this] { halt(); });
  }
  void halt();
  void watch_signals();
  void watch_input();
  void accept();
  std::size_t open_connections();
  bool evict_one();
  void connection_ended();
  void handle(const std::shared_ptr<Connection>& conn, Request req);
  bool host_allowed(const Request& req) const;
  bool origin_allowed(const Request& req) const;
  bool token_ok(const Request& req) const;
};

struct DevHost::Impl::Connection : std::enable_shared_from_this<Connection> {
  // What the connection is doing; Head and Linger wait on the client alone.
  enum class Phase { Head, Body, Call, Answer, Linger, Stream, Closed };

  Impl& host;
  tcp::socket socket;
  asio::steady_timer deadline;
  asio::streambuf buffer{kMaxHead};  // the request head; a longer head fails the read
  std::deque<std::string> out;
  Phase phase = Phase::Head;
  std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
  bool writing = false;
  bool close_after = false;
  bool streaming = false;
  // The deadline passed while a read was under way; its handler answers.
  bool too_slow = false;
  // The request was read whole and its client asked to keep the connection:
  // its answer leaves the connection open for the next request.
  bool reusable = false;
  bool read_next = false;
  bool kept = false;  // waiting for a further request on a kept connection

  Connection(Impl& h, tcp::socket s) : host(h), socket(std::move(s)), deadline(h.io) {}

  bool waits_on_client() const { return phase == Phase::Head || phase == Phase::Linger; }

  // The connection is given up when `limit` passes before the next phase.
  void arm(std::chrono::milliseconds limit) {
    deadline.expires_after(limit);
    std::weak_ptr<Connection> weak = weak_from_this();
    deadline.async_wait([weak](std::error_code ec) {
      auto self = weak.lock();
      // A deadline moved on since this wait began is not this one.
      if (ec || !self || self->deadline.expiry() > std::chrono::steady_clock::now()) return;
      self->time_out();
    });
  }

  void time_out() {
    const bool started = (phase == Phase::Head && buffer.size() > 0) || phase == Phase::Body;
    if (!started) return close();
    // A request under way is answered: the read ends and its handler says why.
    too_slow = true;
    std::error_code ignored;
    socket.cancel(ignored);
  }

  void answer_too_slow() {
    too_slow = false;
    reusable = false;
    respond(408, "text/plain", "the request did not arrive in time", {});
  }

  void start() {
    reusable = false;
    phase = Phase::Head;
    waiting_since = std::chrono::steady_clock::now();
    arm(kept ? host.limits.idle_timeout : host.limits.head_timeout);
    auto self = shared_from_this();
    asio::async_read_until(socket, buffer, "\r\n\r\n", [self](std::error_code ec, std::size_t n) {
      if (self->too_slow) return self->answer_too_slow();
      if (ec == asio::error::not_found) return self->respond(400, "text/plain", "request head too large", {});
      if (ec) return self->close();
      std::string head(asio::buffers_begin(self->buffer.data()), asio::buffers_begin(self->buffer.data()) + n);
      self->buffer.consume(n);
      Request req;
      if (std::string refused = parse_head(head, req); !refused.empty())
        return self->respond(400, "text/plain", refused, {});
      std::size_t length = 0;
      if (const auto* cl = req.header("content-length")) {
        // Eighteen digits are past any cap; more are refused as too large.
        if (cl->size() > 18 && cl->find_first_not_of("0123456789") == std::string::npos)
          return self->respond(413, "text/plain", body_too_large_text(), {});
        auto parsed = parse_length(*cl);
        if (!parsed) return self->respond(400, "text/plain", "malformed content length", {});
        length = *parsed;
      }
      if (req.header("transfer-encoding")) return self->respond(400, "text/plain", "chunked bodies are not taken", {});
      if (length > kMaxBody) return self->respond(413, "text/plain", body_too_large_text(), {});
      // Refusals that need no body are answered before it is read.
      if (!self->host.host_allowed(req)) return self->respond(421, "text/plain", "unknown host", {});
      if (!self->host.origin_allowed(req)) return self->respond(403, "text/plain", "foreign origin", {});
      if (needs_token(req.target) && !self->host.token_ok(req))
        return self->respond(401, "text/plain", "token required", {{"WWW-Authenticate", "Token"}});
      self->read_body(std::move(req), length);
    });
  }

  void read_body(Request req, std::size_t length) {
    phase = Phase::Body;
    arm(host.limits.transfer_timeout);
    // What came with the head is the body's start; the rest is read as it comes.
    const std::size_t have = std::min(buffer.size(), length);
    auto req_ptr = std::make_shared<Request>(std::move(req));
    req_ptr->body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + have);
    buffer.consume(have);
    read_body_part(std::move(req_ptr), length);
  }

  void read_body_part(std::shared_ptr<Request> req, std::size_t length) {
    const std::size_t have = req->body.size();
    if (have == length) return body_done(std::move(req));
    const std::size_t part = std::min(kBodyPart, length - have);
    req->body.resize(have + part);
    auto self = shared_from_this();
    socket.async_read_some(asio::buffer(req->body.data() + have, part),
                           [self, req, length, have](std::error_code ec, std::size_t n) {
                             req->body.resize(have + n);
                             if (self->too_slow) return self->answer_too_slow();
                             if (ec) return self->close();
                             self->read_body_part(req, length);
                           });
  }

  void body_done(std::shared_ptr<Request> req) {
    phase = Phase::Call;
    deadline.cancel();
    const auto* connection = req->header("connection");
    reusable = connection && lower(*connection) == "keep-alive";
    host.handle(shared_from_this(), std::move(*req));
  }

  void respond(int status, const std::string& type, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers, bool head_only = false) {
    if (phase == Phase::Closed) return;
    phase = Phase::Answer;
    arm(host.limits.transfer_timeout);
    std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason_text(status) + "\r\n";
    msg += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    msg += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    msg += reusable ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
    msg += "\r\n";
    if (!head_only) msg += body;
    if (reusable) {
      // Small answers leave at once rather than after the client's delayed
      // acknowledgement of the previous one.
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      read_next = true;
    } else {
      close_after = true;
    }
    send(std::move(msg));
  }

  void open_stream() {
    streaming = true;
    phase = Phase::Stream;
    deadline.cancel();
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    send_event(Json{{"kind", "attached"}});
    // The client never sends more; a read ending tells that it went away.
    auto self = shared_from_this();
    socket.async_wait(tcp::socket::wait_read, [self](std::error_code) { self->close(); });
  }

  void send_event(const Json& message) { send("data: " + bridge::message_text(message) + "\n\n"); }

  void send(std::string data) {
    if (phase == Phase::Closed) return;
    out.push_back(std::move(data));
    if (!writing) write_next();
  }

  void write_next() {
    if (out.empty()) {
      writing = false;
      if (close_after) linger();
      if (std::exchange(read_next, false)) {
        kept = true;
        start();
      }
      return;
    }
    writing = true;
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(out.front()), [self](std::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->out.pop_front();
      self->write_next();
    });
  }

  // Ends an answer without losing it: closing with unread request bytes
  // would reset the connection and could drop the answer at the client, so
  // the rest of what the client sends is read and dropped until it closes
  // (or the head time-out passes).
  void linger() {
    phase = Phase::Linger;
    waiting_since = std::chrono::steady_clock::now();
    arm(host.limits.head_timeout);
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    drain(0);
  }

  void drain(std::size_t dropped) {
    auto self = shared_from_this();
    auto scratch = std::make_shared<std::array<char, 16384>>();
    socket.async_read_some(asio::buffer(*scratch), [self, scratch, dropped](std::error_code ec, std::size_t n) {
      if (ec || dropped + n > kMaxBody) return self->close();
      self->drain(dropped + n);
    });
  }

  void close() {
    if (phase == Phase::Closed) return;
    phase = Phase::Closed;
    if (streaming) {
      streaming = false;
      std::erase(host.streams, shared_from_this());
      // With no page listening any more, no page holds a channel either.
      if (host.streams.empty()) host.events->page_gone();
    }
    deadline.cancel();
    std::error_code ignored;
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    host.connection_ended();
  }
};

void DevHost::Impl::broadcast(const Json& message) {
  auto targets = streams;  // a failed write removes its stream
  for (auto& s : targets) s->send_event(message);
}

bool DevHost::Impl::host_allowed(const Request& req) const {
  const auto* host = req.header("host");
  if (!host) return false;
  const std::string p = ":" + std::to_string(port);
  return *host == "127.0.0.1" + p || *host == "localhost" + p;
}

bool DevHost::Impl::origin_allowed(const Request& req) const {
  const auto* origin = req.header("origin");
  if (!origin) return true;  // not from a page: a test or a tool
  const std::string p = ":" + std::to_string(port);
  return *origin == "http://127.0.0.1" + p || *origin == "http://localhost" + p;
}

bool DevHost::Impl::token_ok(const Request& req) const {
  const auto* given = req.header(lower(kTokenHeader));
  return given && given->size() == token.size() && sodium_memcmp(given->data(), token.data(), token.size()) == 0;
}

void DevHost::Impl::handle(const std::shared_ptr<Connection>& conn, Request req) {
  std::string path = req.target;
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);

  if (needs_token(path)) {
    if (!token_ok(req)) return conn->respond(401, "text/plain", "token required", {{"WWW-Authenticate", "Token"}});
    if (path == "/events") {
      if (req.method != "GET") return conn->respond(405, "text/plain", "GET only", {{"Allow", "GET"}});
      streams.push_back(conn);
      return conn->open_stream();
    }
    if (req.method != "POST") return conn->respond(405, "text/plain", "POST only", {{"Allow", "POST"}});
    auto command = percent_decode(std::string_view(path).substr(5));
    if (!command) return conn->respond(400, "text/plain", "malformed command name", {});
    bridge::Caller caller{"main", true};
    router->answer(caller, *command, req.body,
                   [conn](const Json& envelope) { conn->respond(200, "application/json", bridge::envelope_text(envelope), {}); });
    return;
  }

  if (req.method != "GET" && req.method != "HEAD")
    return conn->respond(405, "text/plain", "GET only", {{"Allow", "GET, HEAD"}});
  auto served = assets::serve(*context.assets, path, context.config.content_security_policy);
  if (!served) return conn->respond(500, "text/plain", served.error(), {});
  std::vector<std::pair<std::string, std::string>> headers;
  if (!served->csp.empty()) headers.emplace_back("Content-Security-Policy", served->csp);
  conn->respond(200, served->content_type, served->body, headers, req.method == "HEAD");
}

std::size_t DevHost::Impl::open_connections() {
  std::erase_if(connections, [](const std::weak_ptr<Connection>& c) {
    auto conn = c.lock();
    return !conn || conn->phase == Connection::Phase::Closed;
  });
  return connections.size();
}

// Closes the connection that has waited longest on its client alone (for a
// request head, or to close after its answer); false when none waits.
bool DevHost::Impl::evict_one() {
  std::shared_ptr<Connection> oldest;
  for (const auto& weak : connections) {
    auto conn = weak.lock();
    if (conn && conn->waits_on_client() && (!oldest || conn->waiting_since < oldest->waiting_since))
      oldest = std::move(conn);
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void DevHost::Impl::connection_ended() {
  // Accepting may have paused for want of room; it goes on from the loop,
  // not from inside whatever closed the connection.
  if (!accepting) asio::post(io, [this] { accept(); });
}

// Whether accepting failed for want of descriptors or memory: retrying at
// once would only fail again.
static bool out_of_resources(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == std::error_code(ENFILE, asio::error::get_system_category());
}

void DevHost::Impl::accept() {
  if (accepting || !acceptor.is_open()) return;
  // At the cap a new connection takes the place of one that only waits;
  // with none such, accepting goes on when a connection ends.
  if (open_connections() >= limits.max_connections && !evict_one()) return;
  accepting = true;
  acceptor.async_accept(io, [this](std::error_code ec, tcp::socket socket) {
    accepting = false;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (out_of_resources(ec) && !evict_one()) {
        // The client waits in the listen queue meanwhile.
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait([this](std::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      return accept();
    }
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(conn);
    conn->start();
    accept();
  });
}

DevHost::DevHost() : impl_(std::make_unique<Impl>()) {}
DevHost::~DevHost() = default;

Result<std::unique_ptr<DevHost>> DevHost::open(AppContext context, std::string token, std::uint16_t port,
                                               std::filesystem::path test_clock, std::filesystem::path updater_ca,
                                               HttpLimits limits) {
  if (token.size() < 16) return fail("the development host needs a token of at least 16 characters");
  std::unique_ptr<DevHost> host(new DevHost());
  Impl& s = *host->impl_;
  s.context = std::move(context);
  s.token = std::move(token);
  s.limits = limits;
  if (s.limits.max_connections == 0) s.limits.max_connections = 1;

  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  s.port = s.acceptor.local_endpoint().port();

  s.events = std::make_unique<bridge::EventHub>(s, "main");
  StationPaths paths{platform::config_dir(s.context.config.identifier)};
  s.station = std::make_unique<Station>(s.context.config, paths, *s.events);
  if (!test_clock.empty()) {
    s.station->set_clock_source([file = std::move(test_clock)] {
      return platform::shifted_clock_readers(file, platform::system_clock_readers());
    });
  }
  if (!updater_ca.empty()) {
    auto env = updater::default_updater_env();
    env.ca_file = updater_ca.string();
    s.station->updater().set_environment(std::make_shared<const updater::UpdaterEnv>(std::move(env)));
  }
  s.router = std::make_unique<bridge::Router>(*s.station, s, *s.events);
  bridge::register_shell_plugins(*s.router, *s.station);
  s.station->register_scanner_runtime(std::make_unique<ScannerRuntime>(*s.events));
  s.accept();
  return host;
}

std::uint16_t DevHost::port() const { return impl_->port; }
const std::string& DevHost::token() const { return impl_->token; }
EventSink& DevHost::events() { return *impl_->events; }

void DevHost::run() {
  auto guard = asio::make_work_guard(impl_->io);
  impl_->io.run();
}

void DevHost::stop() { impl_->request_stop(); }

Status<> DevHost::stop_on(const StopSources& sources) {
  Impl& s = *impl_;
  auto watch = [](asio::posix::stream_descriptor& watcher, int fd, const std::string& what) -> Status<> {
    if (fd < 0) return fail("cannot watch " + what + ": " + std::strerror(errno));
    std::error_code ec;
    watcher.assign(fd, ec);
    if (!ec) return ok_status();
    ::close(fd);
    return fail("cannot watch " + what + ": " + ec.message());
  };
  if (!sources.signals.empty()) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sources.signals) {
      if (sigaddset(&set, sig) != 0) return fail("cannot watch signal " + std::to_string(sig));
    }
    auto watched = watch(s.signal_watch, ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC), "the stop signals");
    if (!watched) return watched;
    s.watch_signals();
  }
  if (sources.input >= 0) {
    // A copy, so that the watch closes only its own descriptor. The input
    // stays blocking: its other holders keep their own mode.
    auto watched = watch(s.input_watch, ::fcntl(sources.input, F_DUPFD_CLOEXEC, 0), "the input");
    if (!watched) return watched;
    s.watch_input();
  }
  return ok_status();
}

void DevHost::Impl::halt() {
  std::error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  signal_watch.close(ignored);
  input_watch.close(ignored);
  auto open_streams = streams;
  for (auto& s : open_streams) s->close();
  io.stop();
}

void DevHost::Impl::watch_signals() {
  signal_watch.async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    signalfd_siginfo info;
    const ssize_t n = ec ? -1 : ::read(signal_watch.native_handle(), &info, sizeof info);
    if (n < 0 && !ec && (errno == EAGAIN || errno == EINTR)) return watch_signals();
    // A signal, or a watch that failed: a host deaf to its stop would
    // never end.
    request_stop();
  });
}

void DevHost::Impl::watch_input() {
  input_watch.async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    // A descriptor that cannot be waited on (a file, /dev/null) is at its
    // end as far as the host cares.
    if (ec) return request_stop();
    // Readiness can be stale; a read of a blocking descriptor must not
    // hold the loop.
    pollfd ready{input_watch.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return watch_input();
    char dropped[4096];
    const ssize_t n = ::read(input_watch.native_handle(), dropped, sizeof dropped);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return watch_input();
    request_stop();
  });
}

std::string random_token() {
  if (sodium_init() < 0) return {};
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

}  // namespace station::devhost
