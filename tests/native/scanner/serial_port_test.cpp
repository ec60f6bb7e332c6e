/*
 * Exercises the serial port layer on pseudo-terminals: what it opens and refuses, how reads tell
 * data, silence and a lost line apart, how writes finish or time out, and which devices are
 * listed. A Pty plays the device: what the test writes to it is read from the port opened on its
 * slave path, and what the port writes is read back from the Pty. Everything runs in the test's
 * own thread, so a device that should take nothing is simply one that the test does not read.
 */
#include "platform/serial_port.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/serial_listing.hpp"
#include "scanner/pty.hpp"

namespace {

using namespace std::chrono_literals;
using station::platform::ReadOutcome;
using station::platform::SerialPort;
using station::testing::Pty;

// Collects reads until `want` bytes are there, the line is lost, or 100 reads are used up. With
// 100 ms per read a silent line ends after about 10 s with a short result, which the caller's
// comparison then reports. The result can be longer than `want`, since one read takes up to 256
// bytes.
std::string read_until(SerialPort& port, std::size_t want) {
  std::string got;
  std::uint8_t buf[256];
  for (int i = 0; i < 100 && got.size() < want; ++i) {
    auto r = port.read_some(buf, sizeof buf, 100ms);
    if (r.outcome == ReadOutcome::Lost) break;
    // A quiet read has a count of 0, so it appends nothing and only uses up one of the attempts.
    got.append(reinterpret_cast<char*>(buf), r.count);
  }
  return got;
}

TEST(SerialPort, ReadsRawBytesWithoutTranslationOrEcho) {
  Pty pty;
  auto port = SerialPort::open(pty.slave_path(), 9600);
  ASSERT_TRUE(port.ok()) << port.error();
  // Five bytes that a terminal in its default mode would alter or hold back: it turns CR into LF
  // on input and keeps an unfinished line, here the final 0xFF, until its end arrives.
  pty.write("A\rB\n\xff");
  EXPECT_EQ(read_until(*port, 5), "A\rB\n\xff");
  // Nothing comes back to the device side: the port does not echo. An echo
  // would reach the device before anything the port writes afterwards, so
  // the first byte there is the port's own marker.
  const std::uint8_t marker[] = {'Z'};
  ASSERT_TRUE(port->write_all(marker, 10s).ok());
  EXPECT_EQ(pty.read(1), "Z");
}

TEST(SerialPort, QuietLineIsNotALostLine) {
  Pty pty;
  auto port = SerialPort::open(pty.slave_path(), 115200);
  ASSERT_TRUE(port.ok()) << port.error();
  std::uint8_t buf[16];
  // Repeated so that one time-out is shown not to spoil the next read.
  for (int i = 0; i < 3; ++i) {
    auto r = port->read_some(buf, sizeof buf, 10ms);
    EXPECT_EQ(r.outcome, ReadOutcome::Quiet);
    EXPECT_EQ(r.count, 0u);
  }
}

TEST(SerialPort, HangUpIsLostAfterPendingBytesAreDelivered) {
  Pty pty;
  auto port = SerialPort::open(pty.slave_path(), 9600);
  ASSERT_TRUE(port.ok()) << port.error();
  pty.write("XY");
  EXPECT_EQ(read_until(*port, 2), "XY");
  // "XY" has been taken already, so the next read has nothing but the hang-up to report.
  pty.close_master();
  std::uint8_t buf[16];
  auto r = port->read_some(buf, sizeof buf, 1000ms);
  EXPECT_EQ(r.outcome, ReadOutcome::Lost);
  EXPECT_FALSE(r.error.empty());
  port->close();
  // A port closed on this side answers Lost as well, even when the read may not wait at all.
  EXPECT_EQ(port->read_some(buf, sizeof buf, 0ms).outcome, ReadOutcome::Lost);
}

TEST(SerialPort, WriteAllDeliversEveryByte) {
  Pty pty;
  auto port = SerialPort::open(pty.slave_path(), 9600);
  ASSERT_TRUE(port.ok()) << port.error();
  // 3000 bytes plus the 5 of the ending make 3005. The device side is read only after write_all
  // returns, so the label has to fit into the pty's buffers. The closing CR LF would come back
  // changed if output were translated.
  std::string label(3000, 'L');
  label += "^XZ\r\n";
  auto st = port->write_all({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, 5000ms);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(pty.read(label.size()), label);
}

TEST(SerialPort, WriteAllTimesOutWhenTheDeviceTakesNothing) {
  Pty pty;
  auto port = SerialPort::open(pty.slave_path(), 9600);
  ASSERT_TRUE(port.ok()) << port.error();
  // Nobody reads the master side, so the pty's buffers fill and stay full.
  std::string big(1 << 20, 'Z');
  // 1 MiB is far more than the pty's buffers hold, so the write stalls part-way and the 100 ms
  // limit ends it.
  auto st = port->write_all({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, 100ms);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("timed out"), std::string::npos) << st.error();
}

TEST(SerialPort, SecondOpenOfTheSamePortIsRefused) {
  Pty pty;
  auto first = SerialPort::open(pty.slave_path(), 9600);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = SerialPort::open(pty.slave_path(), 9600);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  first->close();
  // Closing gives up the exclusive claim, so the same path opens again at once.
  EXPECT_TRUE(SerialPort::open(pty.slave_path(), 9600).ok());
}

TEST(SerialPort, RefusesWhatIsNotATerminal) {
  // A writable array, because mkdtemp puts the generated name in place of the X's.
  char tmpl[] = "/tmp/serial-port-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::ofstream(dir / "plain") << "data";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::uint32_t baud;
    std::string expected;
  };
  // `expected` is only a fragment of the message. The length 6 keeps the NUL inside "tty\0S0",
  // which would otherwise shrink to "tty".
  const Case cases[] = {
      {(dir / "plain").string(), 9600, "is not a terminal device"},
      {(dir / "fifo").string(), 9600, "is not a terminal device"},
      {dir.string(), 9600, "is not a terminal device"},
      {"/dev/null", 9600, "is not a terminal device"},
      {"/dev/tty", 9600, "is a console, not a serial port"},
      {"/dev/ptmx", 9600, "is a console, not a serial port"},
      {(dir / "absent").string(), 9600, "No such file or directory (os error 2)"},
      {"", 9600, "nonempty"},
      {std::string("tty\0S0", 6), 9600, "NUL"},
  };
  for (const Case& c : cases) {
    auto r = SerialPort::open(c.name, c.baud);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
  }
  std::filesystem::remove_all(dir);
}

// The rate as the kernel holds it for the terminal behind `fd` (its termios2
// form; the header that declares it collides with <termios.h>).
std::uint32_t kernel_output_rate(int fd) {
  // The layout must match the kernel's: _IOR puts the size of the struct into the request number,
  // so a different size would make a request the kernel does not know.
  struct {
    tcflag_t iflag, oflag, cflag, lflag;
    cc_t line;
    cc_t cc[19];
    speed_t ispeed, ospeed;
  } t{};
  // A failed call yields 0, which equals none of the rates tested and so fails the comparison.
  return ::ioctl(fd, _IOR('T', 0x2A, decltype(t)), &t) == 0 ? t.ospeed : 0;
}

TEST(SerialPort, OpensAtAnyPositiveBaud) {
  // Standard rates, and rates without a B* constant that scanners and
  // printers are set to on other systems.
  for (std::uint32_t baud : {9600u, 115200u, 12345u, 14400u, 128000u, 250000u}) {
    Pty pty;
    // Opened before the port is marked exclusive; it sees the same terminal.
    const int observer = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(observer, 0);
    auto port = SerialPort::open(pty.slave_path(), baud);
    ASSERT_TRUE(port.ok()) << baud << ": " << port.error();
    // Asked through the second descriptor, so the check rests on the terminal's actual setting and
    // not on what the port object says. A rate such as 12345 must be held exactly, not rounded to
    // a standard one.
    EXPECT_EQ(kernel_output_rate(observer), baud);
    ::close(observer);
    pty.write("OK");
    EXPECT_EQ(read_until(*port, 2), "OK") << baud;
  }
  Pty pty;
  auto zero = SerialPort::open(pty.slave_path(), 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Serial baud rate must be positive");
}

TEST(SerialPort, BareNamesAreLookedUpUnderDev) {
  // A bare name gets "/dev/" in front; an absolute path passes through unchanged.
  EXPECT_EQ(station::platform::serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(station::platform::serial_device_path("/dev/serial/by-id/x"), "/dev/serial/by-id/x");
}

}  // namespace

namespace {

using station::testing::Pty;

TEST(SerialListing, ListsOnlyRealSerialDevices) {
  Pty pty;  // a terminal that is no serial port
  auto ports = station::platform::list_serial_ports();
  ASSERT_TRUE(ports.ok()) << ports.error();
  // A machine without serial ports gives an empty list, and the test then passes without entering
  // the loop.
  for (const std::string& name : *ports) {
    EXPECT_NE(name, pty.slave_path());
    EXPECT_FALSE(name.starts_with("/dev/pts/")) << name;
    struct stat st {};
    // The names are full paths that can be used as they are, and each must exist at this moment.
    ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << name;
  }
}

}  // namespace
