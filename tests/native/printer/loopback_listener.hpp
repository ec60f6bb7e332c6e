#pragma once
// A one-connection TCP listener on 127.0.0.1 with a random port, standing in
// for a network label printer (or for the printer behind a CUPS socket
// queue). It accepts one connection and, depending on its behaviour, reads
// everything until the sender closes, never reads, or hangs up at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace printer_test {

class LoopbackListener {
 public:
  enum class Behaviour { ReadAll, ReadSlowly, NeverRead, HangUp };

  explicit LoopbackListener(Behaviour behaviour = Behaviour::ReadAll) : behaviour_(behaviour) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (behaviour_ == Behaviour::NeverRead || behaviour_ == Behaviour::ReadSlowly) {
      // A small receive window (inherited by the accepted socket) makes the
      // sender stall after little data instead of filling megabytes first.
      int small = behaviour_ == Behaviour::NeverRead ? 4096 : 16384;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("bind/listen");
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackListener() {
    stop();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::uint16_t port() const { return port_; }

  // Waits until the connection ended (sender closed) and answers what came.
  const std::vector<std::uint8_t>& received() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }
  bool accepted() {
    received();
    return accepted_;
  }

  void stop() {
    if (!thread_.joinable()) return;
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
  }

 private:
  // Waits for `fd` or the stop pipe; a generous bound keeps a broken test
  // from hanging the whole run, it is not part of any assertion.
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int n = ::poll(p, 2, 60000);
    return n > 0 && (p[0].revents != 0) && p[1].revents == 0;
  }

  void run() {
    if (!wait_readable(fd_)) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    accepted_ = true;
    switch (behaviour_) {
      case Behaviour::ReadAll:
      case Behaviour::ReadSlowly: {
        // A slow link takes a little at a time: at most 8 KiB every 10 ms.
        std::vector<std::uint8_t> buf(behaviour_ == Behaviour::ReadSlowly ? 8192 : 65536);
        while (wait_readable(c)) {
          ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          data_.insert(data_.end(), buf.begin(), buf.begin() + n);
          if (behaviour_ == Behaviour::ReadSlowly) ::usleep(10000);
        }
        break;
      }
      case Behaviour::NeverRead: {
        pollfd p{stop_[0], POLLIN, 0};
        ::poll(&p, 1, 60000);
        break;
      }
      case Behaviour::HangUp: {
        // A reset rather than an orderly close: the sender's next write fails.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
    }
    ::close(c);
  }

  Behaviour behaviour_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  bool accepted_ = false;
  std::vector<std::uint8_t> data_;
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound once, then released).
inline std::uint16_t unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace printer_test
