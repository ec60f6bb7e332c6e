// The development host as its own process under clients without the token
// that try to stall it: idle and half-written requests, bodies that are
// declared and never sent. A call with the token must still be answered
// (its socket's safety bound of 20 s is far beyond the host's own limits,
// which are long here unless the case is about them), and the host's
// memory and descriptors must stay bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "devhost/devhost.hpp"

namespace station::devhost {
namespace {

using asio::ip::tcp;

// One station-devhost process, stopped by its pid when the test ends.
class HostProcess {
 public:
  // `max_files`: the process's descriptor limit (0 keeps the test's own).
  HostProcess(std::vector<std::string> options, rlim_t max_files) {
    char tmpl[] = "/tmp/devhost-attack-XXXXXX";
    root_ = mkdtemp(tmpl);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string binary = std::string(STATION_BINARY_DIR) + "/src/station-devhost";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      ::dup2(out[1], 1);
      ::close(out[0]);
      if (max_files) {
        rlimit limit{max_files, max_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> argv{binary};
      argv.insert(argv.end(), options.begin(), options.end());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string banner;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') banner += c;
    out_ = out[0];
    char token[128] = {};
    unsigned port = 0;
    if (std::sscanf(banner.c_str(), "station-devhost listening on http://127.0.0.1:%u token=%127s", &port, token) != 2)
      throw std::runtime_error("no banner: " + banner);
    port_ = static_cast<std::uint16_t>(port);
    token_ = token;
  }
  ~HostProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    std::filesystem::remove_all(root_);
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // A line of /proc/PID/status in bytes (VmRSS, VmHWM).
  std::size_t memory(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
  }
  std::size_t open_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
      ++n;
    return n;
  }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

class Client {
 public:
  explicit Client(const HostProcess& host) : host_(host) {}

  tcp::socket connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), host_.port()));
    return s;
  }
  tcp::socket sent(const std::string& bytes) {
    auto s = connect();
    asio::write(s, asio::buffer(bytes));
    return s;
  }
  // Everything the host sends until it closes, or until nothing has come
  // for the safety bound (then the text so far and "(no answer)").
  static std::string read_all(tcp::socket& s) {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return out + "(no answer)";
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // A call with the token: its answer's text.
  std::string hello() {
    const std::string body = R"({"name":"token holder"})";
    auto s = sent("POST /ipc/hello HTTP/1.1\r\n" + host_.host_header() + kTokenHeader + ": " + host_.token() +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return read_all(s);
  }

 private:
  const HostProcess& host_;
  asio::io_context io_;
};

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kHelloAnswer = "Hello, token holder, from the Dorvane station core";
// Limits that no case here waits for unless it is about them.
const std::vector<std::string> kLongLimits = {"--http-head-timeout-ms",     "3600000", "--http-idle-timeout-ms",
                                              "3600000",                    "--http-transfer-timeout-ms", "3600000"};

std::vector<std::string> with(std::vector<std::string> options, std::vector<std::string> more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

TEST(DevHostAttack, ClientsWithoutTheTokenCannotStallTheHost) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    rlim_t max_files;
    // Opens the attack's connections (kept open while the token call runs).
    std::function<void(Client&, const HostProcess&, std::vector<tcp::socket>&)> attack;
    // Checked after the token call, with the attack still connected.
    std::function<void(const HostProcess&, std::size_t rss_before)> after;
  };
  auto half_heads = [](int n) {
    return [n](Client& client, const HostProcess& host, std::vector<tcp::socket>& held) {
      for (int i = 0; i < n; ++i) held.push_back(client.sent("POST /ipc/hello HTTP/1.1\r\n" + host.host_header()));
    };
  };
  const Case cases[] = {
      {"half-written heads past the process's descriptors", kLongLimits, 128, half_heads(400),
       [](const HostProcess&, std::size_t) {}},
      {"half-written heads past the connection cap", with(kLongLimits, {"--http-max-connections", "32"}), 0,
       half_heads(400),
       // The cap, the few files of the host itself, and the token call's
       // connection on its way out.
       [](const HostProcess& host, std::size_t) { EXPECT_LE(host.open_files(), 32u + 40u); }},
      {"connections that send nothing at all", with(kLongLimits, {"--http-max-connections", "32"}), 0,
       [](Client& client, const HostProcess&, std::vector<tcp::socket>& held) {
         for (int i = 0; i < 300; ++i) held.push_back(client.connect());
       },
       [](const HostProcess& host, std::size_t) { EXPECT_LE(host.open_files(), 32u + 40u); }},
      {"bodies of 16 MB declared, one byte sent", kLongLimits, 0,
       [](Client& client, const HostProcess& host, std::vector<tcp::socket>& held) {
         for (int i = 0; i < 100; ++i)
           held.push_back(client.sent("POST /index.html HTTP/1.1\r\n" + host.host_header() +
                                      "Content-Length: 16000000\r\n\r\nx"));
       },
       [](const HostProcess& host, std::size_t rss_before) {
         EXPECT_LT(host.memory("VmRSS"), rss_before + 64 * kMiB);
         EXPECT_LT(host.memory("VmHWM"), rss_before + 64 * kMiB);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess host(c.options, c.max_files);
    Client client(host);
    ASSERT_NE(client.hello().find(kHelloAnswer), std::string::npos);
    const std::size_t rss_before = host.memory("VmRSS");
    std::vector<tcp::socket> held;
    c.attack(client, host, held);
    // During the attack, and once more to see the host still there.
    EXPECT_NE(client.hello().find(kHelloAnswer), std::string::npos);
    EXPECT_NE(client.hello().find(kHelloAnswer), std::string::npos);
    c.after(host, rss_before);
  }
}

TEST(DevHostAttack, SlowRequestsAreAnsweredWhenTheirTimeRunsOut) {
  // Short limits: each case waits for the host to give the request up.
  HostProcess host(
      {"--http-head-timeout-ms", "200", "--http-idle-timeout-ms", "200", "--http-transfer-timeout-ms", "200"}, 0);
  Client client(host);
  const std::string too_slow = "HTTP/1.1 408 Request Timeout";
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // empty: closed without an answer
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "POST /ipc/hello HTTP/1.1\r\n" + host.host_header(), too_slow},
      {"half a body", "POST /index.html HTTP/1.1\r\n" + host.host_header() + "Content-Length: 1000\r\n\r\n0123456789",
       too_slow},
      {"half a body with the token",
       "POST /ipc/hello HTTP/1.1\r\n" + host.host_header() + kTokenHeader + ": " + host.token() +
           "\r\nContent-Length: 1000\r\n\r\n{\"name\":",
       too_slow},
      {"a kept connection's answer never followed by a request",
       "GET /index.html HTTP/1.1\r\n" + host.host_header() + "Connection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    auto s = c.sent.empty() ? client.connect() : client.sent(c.sent);
    const std::string answer = Client::read_all(s);
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer)) << c.name << ": " << answer.substr(0, 200);
    }
    if (c.answer == too_slow) {
      EXPECT_NE(answer.find("the request did not arrive in time"), std::string::npos) << c.name;
    }
  }
  EXPECT_NE(client.hello().find(kHelloAnswer), std::string::npos);
}

}  // namespace
}  // namespace station::devhost
