#include "platform/tcp_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/unique_fd.hpp"

namespace station::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

using Fd = UniqueFd;

Failure<TcpFailure> io_failure(int code) {
  return fail(TcpFailure{TcpFailure::Stage::Io, describe_os_error(code)});
}

// Waits until `fd` is writable. Answers 0 when it is, ETIMEDOUT when
// `timeout` passed without that, or the errno of a failed poll. A signal
// does not shorten the wait.
int wait_writable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return 0;  // writable, or an error the next call reports
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Waits until the connection can take more bytes. The kernel reports room
// only once a good part of the send buffer has drained, which on a slow link
// can take longer than the bound even while bytes flow steadily; so the
// bound restarts whenever the queue of unacknowledged bytes shrinks, and
// only a connection that makes no progress for `timeout` fails (ETIMEDOUT).
int wait_for_room(int fd, std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kSlice{200};
  auto deadline = Clock::now() + timeout;
  int last_queued = -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    if (int w = wait_writable(fd, std::min(left, kSlice)); w != ETIMEDOUT) return w;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) continue;  // no measure: the plain bound applies
    if (last_queued >= 0 && queued < last_queued) deadline = Clock::now() + timeout;
    last_queued = queued;
  }
}

}  // namespace

std::string describe_os_error(int code) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Result<Unit, TcpFailure> tcp_send_all(const std::string& host, std::uint16_t port,
                                      std::span<const std::uint8_t> bytes, TcpTimeouts timeouts) {
  if (host.find('\0') != std::string::npos) {
    // The resolver would see only the part before the NUL: another host.
    return fail(TcpFailure{TcpFailure::Stage::Unresolved, ::gai_strerror(EAI_NONAME)});
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? describe_os_error(errno) : std::string(::gai_strerror(rc));
    return fail(TcpFailure{TcpFailure::Stage::Unresolved, why});
  }
  // glibc reports a name without address records as a resolver error; an
  // empty answer is still handled in case a resolver module gives one.
  if (!list) return fail(TcpFailure{TcpFailure::Stage::NoAddress, {}});

  // Only the first address is tried: a printer has one, and trying the
  // others would multiply the time an unreachable printer blocks a worker.
  const addrinfo* first = list.get();
  Fd sock(::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first->ai_protocol));
  if (sock.get() < 0) return io_failure(errno);

  if (::connect(sock.get(), first->ai_addr, first->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return io_failure(errno);
    if (int w = wait_writable(sock.get(), timeouts.connect)) return io_failure(w);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return io_failure(errno);
    if (so_error != 0) return io_failure(so_error);
  }

  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(sock.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // What is bounded is a stall, not the whole program: a long label
      // on a slow link takes as long as it takes while it keeps moving.
      if (int w = wait_for_room(sock.get(), timeouts.write)) return io_failure(w);
      continue;
    }
    return io_failure(n < 0 ? errno : EPIPE);
  }
  // Closed without a shutdown of our own and without reading: the printer
  // only has to receive, and the kernel still delivers what is queued.
  return Unit{};
}

}  // namespace station::platform
