// The real program stopped in the way test runners stop it, its input
// closing and SIGTERM together, while it works: whichever of the two comes
// second may come after the host has ended, while the process exits, and
// must find nothing of the host to touch. The process is held in its exit
// (support/hold_at_exit.c) so that the second stop surely comes then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/json_reader.hpp"
#include "devhost/devhost.hpp"
#include "support/temp_dir.hpp"

namespace station::devhost {
namespace {

using asio::ip::tcp;

constexpr int kBound = 10000;  // ms; how long a wait below may take before it fails

std::string ending_of(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A host process with its input, its standard output and the hold of its exit.
struct HeldHost {
  pid_t pid = -1;
  int input = -1;  // the write end of the host's standard input
  int output = -1;
  int hold = -1;   // readable once the host is held in its exit; closing it lets the exit go on
  std::uint16_t port = 0;
  std::string token;

  explicit HeldHost(const std::filesystem::path& root) {
    int in[2], out[2], held[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, held) != 0)
      throw std::runtime_error("no pipes");
    const std::string binary = std::string(STATION_BINARY_DIR) + "/src/station-devhost";
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int kept = ::dup(held[1]);  // without close-on-exec
      ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      ::setenv("LD_PRELOAD", HOLD_AT_EXIT_LIBRARY, 1);
      ::setenv("STATION_TEST_HOLD_AT_EXIT", std::to_string(kept).c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), "--until-stdin-closes", "--sql-statement-limit-ms", "3600000",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(held[1]);
    input = in[1];
    output = out[0];
    hold = held[0];
    std::string banner;
    char c;
    while (::read(output, &c, 1) == 1 && c != '\n') banner += c;
    unsigned p = 0;
    char t[128] = {};
    if (std::sscanf(banner.c_str(), "station-devhost listening on http://127.0.0.1:%u token=%127s", &p, t) != 2)
      throw std::runtime_error("no banner: " + banner);
    port = static_cast<std::uint16_t>(p);
    token = t;
  }
  ~HeldHost() {
    if (hold >= 0) ::close(hold);
    if (input >= 0) ::close(input);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(output);
  }

  void close_input() {
    ::close(input);
    input = -1;
  }
  // Waits for the host to be held in its exit; false past the bound.
  bool held_at_exit() {
    pollfd p{hold, POLLIN, 0};
    char c;
    return ::poll(&p, 1, kBound) == 1 && ::read(hold, &c, 1) == 1;
  }
  void let_exit_go_on() {
    ::close(hold);
    hold = -1;
  }
  // How the process ended, or nothing past the bound.
  std::optional<int> ending() {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, kBound) == 1;
    ::close(fd);
    int status = 0;
    if (!ended || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
    pid = -1;
    return status;
  }

  tcp::socket send(asio::io_context& io, const std::string& head, const std::string& body = {}) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval bound{kBound / 1000, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    asio::write(s, asio::buffer(head + "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + kTokenHeader + ": " +
                                token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return s;
  }
};

// Everything a connection receives until the host closes it, and whether
// it was closed (rather than the read's bound passing).
std::pair<std::string, bool> read_to_end(tcp::socket& s) {
  std::string text;
  std::error_code ec;
  char buf[4096];
  while (!ec) text.append(buf, s.read_some(asio::buffer(buf), ec));
  return {text, ec == asio::error::eof || ec == asio::error::connection_reset};
}

enum class Stop { Input, Sigterm };

struct LateStop {
  const char* name;
  Stop first;
  Stop late;
  // How the process ends: a SIGTERM that comes while the process exits ends
  // it as SIGTERM ends any program; an input that closes then changes nothing.
  bool ends_by_sigterm;
};

void PrintTo(const LateStop& c, std::ostream* os) { *os << c.name; }

class DevHostLateStop : public ::testing::TestWithParam<LateStop> {};

TEST_P(DevHostLateStop, ASecondStopWhileTheProcessExitsTouchesNothing) {
  const LateStop& c = GetParam();
  testing::TempDir root("devhost-late-stop");
  HeldHost host(root.path());
  asio::io_context io;

  // At work: a page's event stream is open and a statement runs without end.
  auto stream = host.send(io, "GET /events HTTP/1.1\r\n");
  std::string attached;
  char buf[4096];
  while (attached.find("attached") == std::string::npos) {
    std::error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << "waited for the event stream to attach; it ended (" << ec.message() << ") after: " << attached;
    attached.append(buf, n);
  }
  const std::string db = R"("db":"sqlite:station-mirror.db")";
  auto load = host.send(io, "POST /ipc/plugin%3Asql%7Cload HTTP/1.1\r\n", "{" + db + "}");
  ASSERT_NE(read_to_end(load).first.find("\"ok\":true"), std::string::npos);
  const std::string forever = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
  auto running = host.send(io, "POST /ipc/plugin%3Asql%7Cselect HTTP/1.1\r\n",
                           "{" + db + ",\"query\":" + Json(forever).dump() + ",\"values\":[]}");

  auto ask = [&](Stop how) {
    if (how == Stop::Input) return host.close_input();
    ASSERT_EQ(::kill(host.pid, SIGTERM), 0);
  };
  ask(c.first);
  ASSERT_TRUE(host.held_at_exit()) << "waited " << kBound << " ms for the host to end and reach its exit after the first stop";
  // The host ended whole before the process began to exit.
  auto [stream_text, stream_closed] = read_to_end(stream);
  EXPECT_TRUE(stream_closed) << "the event stream was left open: " << stream_text;
  EXPECT_TRUE(read_to_end(running).second) << "the running statement's connection was left open";

  ask(c.late);
  // A late SIGTERM ends the process at once; otherwise the exit goes on
  // when it is let go (a fault meanwhile ends it first).
  if (!c.ends_by_sigterm) host.let_exit_go_on();
  const std::optional<int> status = host.ending();
  ASSERT_TRUE(status) << "waited " << kBound << " ms for the process to end after the late stop; it still runs"
                      << (c.ends_by_sigterm ? " (held in its exit)" : "");
  if (c.ends_by_sigterm)
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << ending_of(*status);
  else
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ending_of(*status);
}

INSTANTIATE_TEST_SUITE_P(Orders, DevHostLateStop,
                         ::testing::Values(LateStop{"InputThenSigterm", Stop::Input, Stop::Sigterm, true},
                                           LateStop{"SigtermThenInput", Stop::Sigterm, Stop::Input, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace station::devhost
