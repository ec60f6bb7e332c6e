#pragma once
// A serial port opened by name, as scanners and serial label printers use it:
// raw 8N1, no flow control, held exclusively while open.
//
// Names: a name with a '/' is a device path (/dev/ttyUSB0, a by-id link);
// a bare name is looked up under /dev (ttyS0 means /dev/ttyS0). Whatever the
// name resolves to must be a terminal device; anything else (a regular file,
// a directory, a non-tty character device) is refused before it is used, and
// so are the consoles (/dev/tty, /dev/console, /dev/ptmx, the virtual
// consoles /dev/ttyN), which are terminals but never line devices.
//
// Exclusivity: the port is marked TIOCEXCL (other unprivileged programs get
// EBUSY) and additionally carries a non-blocking flock, so a second opener
// inside this program or another cooperating one is refused even when it
// runs as root, which TIOCEXCL does not stop.
//
// Error texts have the form "<call> <name> failed: <system message> (os
// error <n>)", or a plain sentence where no system call failed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/common/result.hpp"

namespace station::platform {

enum class ReadOutcome {
  Data,   // `count` bytes (at least 1) were read
  Quiet,  // nothing arrived within the time-out (or the wait was interrupted)
  Lost,   // the device hung up or reported an I/O error; close and reopen
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Quiet;
  std::size_t count = 0;
  std::string error;  // for Lost: what happened
};

class SerialPort {
 public:
  // Opens `name` at `baud` with 8 data bits, no parity, 1 stop bit, no flow
  // control, raw (no echo, no line editing, no CR/LF translation). Any
  // positive baud is asked of the driver: the standard rates as such, others
  // as an exact rate (the driver may round it or refuse it).
  static Result<SerialPort> open(const std::string& name, std::uint32_t baud);

  SerialPort() = default;
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  bool is_open() const { return fd_ >= 0; }
  // The device path the name resolved to.
  const std::string& path() const { return path_; }

  // Waits at most `timeout` for input and reads at most `max` bytes into
  // `buf`. A quiet line is Quiet, never Lost: only a hang-up or an error of
  // the device ends a connection. Calling it on a closed port answers Lost.
  ReadResult read_some(std::uint8_t* buf, std::size_t max, std::chrono::milliseconds timeout);

  // Writes every byte, waiting for the device to take them; fails when the
  // whole write has not gone through within `timeout`, or on a device error.
  Status<> write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout);

  // Waits until the driver has sent everything written so far. Fails when
  // the output queue stops shrinking for `timeout` (a stalled line), or on a
  // device error.
  Status<> drain(std::chrono::milliseconds timeout);

  // Releases the port; further reads answer Lost. Idempotent.
  void close();

 private:
  SerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The device path a port name stands for (see the naming rule above).
std::string serial_device_path(const std::string& name);

}  // namespace station::platform
