#pragma once
// A pseudo-terminal for tests: the test holds the master side and plays the
// device; the code under test opens the slave by its path. The slave keeps
// the system's default (cooked) mode until the code under test sets its own,
// so the tests see whether it does.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace station::testing {

class Pty {
 public:
  Pty() {
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    slave_path_ = name;
    ::close(slave);
  }
  ~Pty() { close_master(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }

  void write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        throw std::runtime_error("pty write failed");
      } else {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }

  // Reads what the device side has received, up to `want` bytes, waiting at
  // most `limit` for them.
  std::string read(std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = ::read(master_, buf, std::min(sizeof buf, want - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Hangs the device up: the slave side sees the loss.
  void close_master() {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

 private:
  int master_ = -1;
  std::string slave_path_;
};

}  // namespace station::testing
