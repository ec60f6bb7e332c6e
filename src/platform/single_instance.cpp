#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"

namespace station::platform {
namespace {

struct GuardState {
  std::mutex mutex;
  int lock_fd = -1;
  int listen_fd = -1;
  std::filesystem::path socket_path;
  std::thread listener;
};

GuardState& state() {
  static GuardState s;
  return s;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// How long a later copy has to hand over its command line, and the most it
// may send: a client that connects and says nothing must not hold the
// listener, and a command line is never this long.
constexpr auto kHandOverTime = std::chrono::seconds(2);
constexpr std::size_t kMaxHandOver = 1 << 20;

int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads a hand-over from a non-blocking socket until the sender closes, the
// time is up or the cap is reached; what came in time is kept.
std::string read_hand_over(int fd) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTime;
  while (out.size() <= kMaxHandOver) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLIN, 0};
    const int wait = ms_until(deadline);
    if (wait == 0 || ::poll(&p, 1, wait) <= 0) break;
  }
  return out;
}

// Where the guard's files live: the user's runtime folder, or else a folder
// of the user's own in the temporary folder. Another user could otherwise
// place or lock the files there first, and this user's start would end
// without a window.
Result<std::filesystem::path> guard_dir(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return std::filesystem::path(runtime);
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const std::filesystem::path dir = tmp / (identifier + "-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_text("cannot create the instance folder " + dir.string()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text("cannot inspect the instance folder " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("the instance folder " + dir.string() +
                " is not a private folder of this user (it must be a folder owned by this user, mode 0700); "
                "remove it or set XDG_RUNTIME_DIR");
  return dir;
}

SecondInstance decode(const std::string& message) {
  // NUL-separated: working folder first, then each argument.
  SecondInstance s;
  std::size_t start = 0;
  bool first = true;
  while (start < message.size()) {
    std::size_t end = message.find('\0', start);
    if (end == std::string::npos) end = message.size();
    std::string part = message.substr(start, end - start);
    if (first) s.working_dir = std::move(part);
    else s.args.push_back(std::move(part));
    first = false;
    start = end + 1;
  }
  return s;
}

void hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
  // Without blocking: a running copy whose backlog is full (or that stopped
  // reading) must not keep this start from ending.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un addr;
  if (fill_address(socket_path, addr) && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + kHandOverTime;
    std::string message;
    char cwd[4096];
    message += ::getcwd(cwd, sizeof cwd) ? cwd : "";
    for (const auto& a : args) {
      message += '\0';
      message += a;
    }
    const char* p = message.data();
    std::size_t left = message.size();
    while (left > 0) {
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pf{fd, POLLOUT, 0};
        const int wait = ms_until(deadline);
        if (wait > 0 && ::poll(&pf, 1, wait) > 0) continue;
      }
      break;
    }
  }
  ::close(fd);
}

}  // namespace

Result<GuardOutcome> SingleInstanceGuard::acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                  std::function<void(SecondInstance)> on_second) {
  GuardState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.lock_fd >= 0) return GuardOutcome::Acquired;

  auto found = guard_dir(identifier);
  if (!found) return fail(found.error());
  const std::filesystem::path dir = *found;
  const std::string name = identifier + "-" + std::to_string(::getuid());
  const std::filesystem::path lock_path = dir / (name + ".lock");
  s.socket_path = dir / (name + ".sock");

  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text("cannot open the instance lock " + lock_path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return fail("cannot take the instance lock: " + std::string(std::strerror(err)));
    hand_over(s.socket_path, args);
    return GuardOutcome::AlreadyRunning;
  }
  s.lock_fd = fd;

  // We hold the lock, so a socket file left here belongs to an ended copy.
  ::unlink(s.socket_path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  if (lfd >= 0 && fill_address(s.socket_path, addr) &&
      ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(lfd, 4) == 0) {
    s.listen_fd = lfd;
    s.listener = std::thread([lfd, on_second = std::move(on_second)] {
      while (true) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // the guard was released
        }
        SecondInstance second = decode(read_hand_over(c));
        ::close(c);
        if (on_second) on_second(std::move(second));
      }
    });
  } else if (lfd >= 0) {
    // Without the socket a later copy still finds the lock and ends; it only
    // cannot hand over its command line, which the running copy drops anyway.
    ::close(lfd);
  }
  return GuardOutcome::Acquired;
}

void SingleInstanceGuard::release() {
  GuardState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.listen_fd >= 0) {
    ::shutdown(s.listen_fd, SHUT_RDWR);
    ::close(s.listen_fd);
    s.listen_fd = -1;
    ::unlink(s.socket_path.c_str());
  }
  if (s.listener.joinable()) s.listener.join();
  if (s.lock_fd >= 0) {
    ::close(s.lock_fd);
    s.lock_fd = -1;
  }
}

}  // namespace station::platform
