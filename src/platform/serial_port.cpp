#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace station::platform {
namespace {

std::string os_error(const char* call, const std::string& path, int err) {
  return std::string(call) + " " + path + " failed: " + std::system_category().message(err) +
         " (os error " + std::to_string(err) + ")";
}

bool speed_for(std::uint32_t baud, speed_t& out) {
  struct Rate {
    std::uint32_t baud;
    speed_t speed;
  };
  static constexpr Rate kRates[] = {
      {50, B50},         {75, B75},           {110, B110},         {134, B134},
      {150, B150},       {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Rate& r : kRates) {
    if (r.baud == baud) {
      out = r.speed;
      return true;
    }
  }
  return false;
}

// The controlling terminal, the system console, the pty multiplexer and the
// virtual consoles are terminals too, but reading one as a scanner would
// take keystrokes meant for someone else.
bool is_console_device(dev_t rdev) {
  const unsigned maj = major(rdev), min = minor(rdev);
  return maj == 5 || (maj == 4 && min < 64);
}

// A rate outside the B* constants (14400, 128000, 250000, ...) is set the way
// the kernel takes any rate: the termios2 form with BOTHER and the rate in
// the speed fields. The kernel's struct is declared here because its header
// collides with <termios.h>; the layout is the generic one (x86, arm).
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr unsigned long kTcGets2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kTcSets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kCbaud = 0x0000100f;
constexpr tcflag_t kBother = 0x00001000;
constexpr int kInputBaudShift = 16;

// Applied after the regular settings, so only the rate changes.
Status<> set_custom_baud(int fd, const std::string& path, std::uint32_t baud) {
  KernelTermios2 t{};
  if (::ioctl(fd, kTcGets2, &t) != 0) return fail(os_error("ioctl(TCGETS2)", path, errno));
  t.c_cflag &= ~(kCbaud | (kCbaud << kInputBaudShift));
  t.c_cflag |= kBother | (kBother << kInputBaudShift);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (::ioctl(fd, kTcSets2, &t) != 0) return fail(os_error("ioctl(TCSETS2)", path, errno));
  return ok_status();
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

}  // namespace

std::string serial_device_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return "/dev/" + name;
}

Result<SerialPort> SerialPort::open(const std::string& name, std::uint32_t baud) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    return fail("Serial port name must be nonempty and contain no NUL");
  }
  if (baud == 0) return fail("Serial baud rate must be positive");
  speed_t speed = B9600;  // replaced below by the exact rate when it has no B* constant
  const bool standard_rate = speed_for(baud, speed);

  const std::string path = serial_device_path(name);
  // Checked before opening: opening some other kind of file could block
  // (a FIFO) or have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("open", path, errno));
  if (!S_ISCHR(st.st_mode)) return fail(path + " is not a terminal device");
  if (is_console_device(st.st_rdev)) return fail(path + " is a console, not a serial port");

  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EBUSY) return fail("Serial port " + path + " is in use by another program");
    return fail(os_error("open", path, err));
  }
  SerialPort port(fd, path);  // closes on every early return below

  // The name may have been swapped between stat and open; check what we got.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd)) {
    return fail(path + " is not a terminal device");
  }
  if (is_console_device(st.st_rdev)) return fail(path + " is a console, not a serial port");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return fail("Serial port " + path + " is in use by another program");
    return fail(os_error("flock", path, err));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(os_error("ioctl(TIOCEXCL)", path, errno));

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(os_error("tcgetattr", path, errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Reads never block in the driver; waiting is done with poll so that a
  // quiet line can be told apart from a dead one.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
    return fail(os_error("cfsetspeed", path, errno));
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(os_error("tcsetattr", path, errno));
  if (!standard_rate) {
    if (auto set = set_custom_baud(fd, path, baud); !set) return fail(set.error());
  }
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // also drops the flock and the exclusive mark
    fd_ = -1;
  }
}

ReadResult SerialPort::read_some(std::uint8_t* buf, std::size_t max, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return {ReadOutcome::Lost, 0, "serial port is closed"};
  if (max == 0) return {ReadOutcome::Quiet, 0, {}};
  pollfd p{fd_, POLLIN, 0};
  int ms = timeout.count() < 0 ? 0 : (timeout.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(timeout.count()));
  int r = ::poll(&p, 1, ms);
  if (r < 0) {
    if (errno == EINTR) return {ReadOutcome::Quiet, 0, {}};
    return {ReadOutcome::Lost, 0, os_error("poll", path_, errno)};
  }
  if (r == 0) return {ReadOutcome::Quiet, 0, {}};
  if (p.revents & POLLNVAL) return {ReadOutcome::Lost, 0, "poll " + path_ + ": invalid descriptor"};
  // Read even when a hang-up is flagged too: bytes that arrived before it
  // are still delivered, and the read itself then reports the loss.
  ssize_t n = ::read(fd_, buf, max);
  if (n > 0) return {ReadOutcome::Data, static_cast<std::size_t>(n), {}};
  if (n == 0) return {ReadOutcome::Lost, 0, "serial port " + path_ + " hung up"};
  int err = errno;
  if (err == EAGAIN || err == EINTR) {
    if (p.revents & (POLLHUP | POLLERR)) return {ReadOutcome::Lost, 0, "serial port " + path_ + " hung up"};
    return {ReadOutcome::Quiet, 0, {}};
  }
  return {ReadOutcome::Lost, 0, os_error("read", path_, err)};
}

Status<> SerialPort::write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return fail("serial port is closed");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN) return fail(os_error("write", path_, err));
    int ms = remaining_ms(deadline);
    if (ms == 0) break;
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return fail(os_error("poll", path_, errno));
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) {
      return fail("serial port " + path_ + " hung up");
    }
  }
  if (done < bytes.size()) {
    return fail("write " + path_ + " timed out after " + std::to_string(timeout.count()) + " ms (" +
                std::to_string(done) + " of " + std::to_string(bytes.size()) + " bytes written)");
  }
  return ok_status();
}

Status<> SerialPort::drain(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return fail("serial port is closed");
  // tcdrain alone could wait without bound on a line that never empties, so
  // the queue is watched and the bound restarts whenever it shrinks.
  int last = -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return fail(os_error("ioctl(TIOCOUTQ)", path_, errno));
    if (queued == 0) break;
    if (last < 0 || queued < last) deadline = std::chrono::steady_clock::now() + timeout;
    last = queued;
    int ms = remaining_ms(deadline);
    if (ms == 0) {
      return fail("drain " + path_ + " timed out after " + std::to_string(timeout.count()) + " ms (" +
                  std::to_string(queued) + " bytes not sent)");
    }
    ::poll(nullptr, 0, ms < 10 ? ms : 10);
  }
  // The driver's queue is empty; this waits only for the last characters
  // still in the transmitter.
  if (::tcdrain(fd_) != 0 && errno != EINTR) return fail(os_error("tcdrain", path_, errno));
  return ok_status();
}

}  // namespace station::platform
