// Printing to a serial printer: a real pseudo-terminal plays the printer's
// port; the test reads what arrives on the other side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "command_call.hpp"
#include "core/printer/print_target.hpp"

namespace station {
namespace {

class SerialPrinter {
 public:
  SerialPrinter() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path_ = name;
    reader_ = std::thread([this] { read_until_closed(); });
  }
  ~SerialPrinter() {
    if (slave_ >= 0) ::close(slave_);
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }
  const std::string& path() const { return path_; }

  // Everything the port received, once the station has closed its side.
  const std::vector<std::uint8_t>& received() {
    ::close(slave_);  // our own handle; after it the last close ends reading
    slave_ = -1;
    reader_.join();
    return data_;
  }

 private:
  void read_until_closed() {
    std::uint8_t buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return;  // a safety bound, not a check
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;  // EIO: every slave handle is closed
      data_.insert(data_.end(), buf, buf + n);
    }
  }

  int master_ = -1;
  int slave_ = -1;  // kept open so the reader does not see a hang-up early
  std::string path_;
  std::vector<std::uint8_t> data_;
  std::thread reader_;
};

Json serial_target(const std::string& port, int baud = 115200) {
  return {{"kind", "serial"}, {"port", port}, {"baud", baud}};
}

TEST(SerialPrinting, EveryByteValueArrivesUnchanged) {
  SerialPrinter printer;
  // Bytes a terminal would otherwise translate or act on (CR, LF, XON,
  // XOFF, ^C, ^D, DEL) must pass through as they are.
  auto bytes = printer_test::all_byte_values();
  for (int i = 0; i < 40; ++i) bytes.insert(bytes.end(), {'\r', '\n', 0x11, 0x13, 0x03, 0x04, 0x7f, 0x00});
  auto reply = printer_test::call_command(
      "print_bytes", {{"target", serial_target(printer.path())}, {"payloadBase64", printer_test::base64_of(bytes)}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(printer.received(), bytes);
}

// A printer that takes nothing (the far side of the line never reads): the
// job fails after the write time-out instead of holding a worker for ever.
TEST(SerialPrinting, ALineThatTakesNothingTimesOut) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  const std::vector<std::uint8_t> bytes(1u << 20, 'Z');
  auto r = print_to_target(SerialTarget{name, 9600}, bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  ::close(slave);
  ::close(master);
}

TEST(SerialPrinting, APortThatIsNotATerminalIsRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("printer-serial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "not-a-port";
  std::ofstream(file) << "x";
  const std::string cases[] = {file.string(), dir.string(), "/dev/null", (dir / "missing").string()};
  for (const auto& port : cases) {
    auto reply = printer_test::call_command(
        "print_bytes", {{"target", serial_target(port)}, {"payloadBase64", "QQ=="}});
    EXPECT_FALSE(reply.ok) << port;
    ASSERT_TRUE(reply.value.is_string());
    EXPECT_NE(reply.value.get<std::string>().find(port), std::string::npos) << reply.value;
  }
  EXPECT_EQ(std::filesystem::file_size(file), 1u);  // nothing was written into the file
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace station
