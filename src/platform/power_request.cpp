#include "platform/power_request.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/x11_awake.hpp"

namespace station::platform {
namespace {

constexpr const char* kWho = "Dorvane Station";
// A bus that is there but whose service hangs must not freeze the window.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// The system's description of an error, then its code, as the operator's
// diagnostics show it.
std::string describe(int r, const sd_bus_error* error) {
  if (error && sd_bus_error_is_set(error)) {
    std::string text = error->message ? error->message : "";
    if (text.empty()) text = std::strerror(-r);
    return text + " (" + (error->name ? error->name : "D-Bus error") + ")";
  }
  return std::string(std::strerror(-r)) + " (os error " + std::to_string(-r) + ")";
}

struct Bus {
  sd_bus* bus = nullptr;
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() { reset(); }
  void reset() {
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
};

// Connects to the bus at `address`, or to the environment's system or
// session bus; answers a negative errno.
int open_bus(Bus& out, const std::string& address, bool system) {
  int r;
  if (address.empty()) {
    r = system ? sd_bus_open_system(&out.bus) : sd_bus_open_user(&out.bus);
  } else {
    r = sd_bus_new(&out.bus);
    if (r >= 0) r = sd_bus_set_address(out.bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(out.bus, 1);
    if (r >= 0) r = sd_bus_start(out.bus);
  }
  if (r < 0) {
    out.reset();
    return r;
  }
  sd_bus_set_method_call_timeout(out.bus, kCallTimeoutUsec);
  return 0;
}

class LogindPowerRequest final : public PowerRequest {
 public:
  LogindPowerRequest() = default;
  ~LogindPowerRequest() override { release(); }

  Bus system;
  Bus session;
  std::optional<std::uint32_t> idle_cookie;
  int inhibitor_fd = -1;
  std::unique_ptr<X11Awake> x11;

  void release() {
    // The display first (the X server's, then the session's), then sleep,
    // then the connections themselves.
    x11.reset();
    if (idle_cookie && session.bus) {
      BusError error;
      sd_bus_call_method(session.bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                         "org.freedesktop.ScreenSaver", "UnInhibit", &error.e, nullptr, "u", *idle_cookie);
    }
    idle_cookie.reset();
    if (inhibitor_fd >= 0) ::close(inhibitor_fd);
    inhibitor_fd = -1;
    session.reset();
    system.reset();
  }
};

class LogindPowerRequester final : public PowerRequester {
 public:
  explicit LogindPowerRequester(PowerBusAddresses buses) : buses_(std::move(buses)) {}

  Result<std::unique_ptr<PowerRequest>> create(std::string_view reason) override {
    auto request = std::make_unique<LogindPowerRequest>();
    const std::string why(reason);

    if (int r = open_bus(request->system, buses_.system, true); r < 0)
      return fail("could not create the Windows power request: " + describe(r, nullptr));

    // The session's own idle inhibit keeps a desktop from blanking the
    // display; a session without one (or without a session bus) relies on
    // the logind idle inhibitor alone.
    if (open_bus(request->session, buses_.session, false) == 0) {
      if (session_offers_idle_inhibit(request->session.bus)) {
        BusError error;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(request->session.bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver", "Inhibit", &error.e, &reply, "ss", kWho,
                                   why.c_str());
        std::uint32_t cookie = 0;
        if (r >= 0) r = sd_bus_message_read(reply, "u", &cookie);
        sd_bus_message_unref(reply);
        if (r < 0) {
          std::string text = "could not keep the Windows display active: " + describe(r, &error.e);
          request->release();
          return fail(text);
        }
        request->idle_cookie = cookie;
      } else {
        request->session.reset();
      }
    }

    BusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(request->system.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error.e, &reply, "ssss", "sleep:idle",
                               kWho, why.c_str(), "block");
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the message; the inhibitor lives as long as
    // our own copy stays open.
    if (r >= 0) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) r = -errno;
    }
    sd_bus_message_unref(reply);
    if (r < 0) {
      std::string text = "could not keep Windows awake: " + describe(r, &error.e);
      request->release();
      return fail(text);
    }
    request->inhibitor_fd = fd;
    // On an X11 kiosk the X server blanks the screen by itself, whatever
    // the buses say; where there is no X display this holds nothing.
    request->x11 = hold_x11_awake(buses_.x_display);
    return std::unique_ptr<PowerRequest>(std::move(request));
  }

 private:
  static bool session_offers_idle_inhibit(sd_bus* bus) {
    BusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error.e, &reply, "s", "org.freedesktop.ScreenSaver");
    int owned = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    return r >= 0 && owned;
  }

  PowerBusAddresses buses_;
};

}  // namespace

std::unique_ptr<PowerRequester> make_logind_power_requester(PowerBusAddresses buses) {
  return std::make_unique<LogindPowerRequester>(std::move(buses));
}

}  // namespace station::platform
