/*
 * Gives a test a real message bus that is cut off from the machine's own. The constructor writes a
 * configuration, starts the daemon, learns its address through a pipe and connects a client to it.
 * Mock services are further child processes that find the bus through an environment variable, and
 * tests talk to them over the client connection. As all of these run on their own time, start_mock
 * and the tests poll with wait_until.
 */
#pragma once
// A private dbus-daemon and python-dbusmock services on it, started and
// stopped by the test that owns them; nothing is shared with other tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace station::testing {

namespace fs = std::filesystem;

class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "socket").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
    int fds[2];
    // The pipe brings back the address: the daemon gets the number of the write end on its command
    // line.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    daemon_ = Child({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                     "--print-address=" + std::to_string(fds[1])},
                    {}, fds[1]);
    ::close(fds[1]);
    // The daemon prints its address once it listens.
    char buf[512];
    // This process has closed its write end by now, so a daemon that dies early gives end of file,
    // n = 0, and not a read that blocks for good.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    if (n <= 0) throw std::runtime_error("dbus-daemon did not start");
    // read() adds no terminating NUL, so the length is passed along. The line break after the
    // address is cut off next, as it is not part of it.
    address_.assign(buf, static_cast<std::size_t>(n));
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
    // The address and the client flag must be set before the start; the flag makes sd-bus register
    // with the daemon, without which no method call would be routed.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
      throw std::runtime_error("cannot connect to the private bus");
  }
  ~PrivateBus() {
    // The mocks go first, while their bus still runs, then the connection, and the daemon last.
    mocks_.clear();
    if (bus_) sd_bus_flush_close_unref(bus_);
    daemon_.stop();
  }

  const std::string& address() const { return address_; }
  sd_bus* bus() { return bus_; }

  // Starts `python3 -m dbusmock <args>` on this bus (as the system bus when
  // `system`) and waits until it owns `name`.
  void start_mock(const std::string& name, std::vector<std::string> args, bool system) {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
    argv.insert(argv.end(), args.begin(), args.end());
    mocks_.emplace_back(argv, std::vector<std::pair<std::string, std::string>>{
                                  {system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_}});
    wait_until([&] { return has_owner(name); }, "mock service " + name);
  }

  bool has_owner(const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus stores a D-Bus boolean in an int. It stays 0 when the call fails, so an error counts
    // as "not yet" and start_mock asks again.
    int owned = 0;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name.c_str());
    if (r >= 0) sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  }

  // Waits for an outcome of another process; the limit only stops a test
  // that would otherwise hang.
  template <class Pred>
  static void wait_until(Pred pred, const std::string& what) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the clock, so an outcome that is already there costs no wait.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("gave up waiting for " + what);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  Child daemon_;
  std::vector<Child> mocks_;
  std::string address_;
  sd_bus* bus_ = nullptr;
};

}  // namespace station::testing
