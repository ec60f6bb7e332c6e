#pragma once
// Keeping the workstation awake: a held request stops the system from
// suspending and the display from blanking while it lives. On Linux that is
// a systemd-logind inhibitor ("sleep:idle", mode "block") on the system bus,
// plus the desktop session's idle inhibit where the session bus offers one,
// plus the X server's screen saver and display power saving on X11.
#include <memory>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace station::platform {

// One held request. Destroying it gives everything up, in this order: the
// session's idle inhibit, the logind inhibitor (its descriptor closed), the
// bus connections. Releasing never fails from the owner's view.
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
};

class PowerRequester {
 public:
  virtual ~PowerRequester() = default;
  // Takes a new request naming `reason`, or answers why it could not.
  virtual Result<std::unique_ptr<PowerRequest>> create(std::string_view reason) = 0;
};

// D-Bus addresses to use; an empty one means the bus the environment names
// (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS or their defaults).
struct PowerBusAddresses {
  std::string system;
  std::string session;
  std::string x_display;  // the X display whose blanking is held off; empty: $DISPLAY
};

// Failures: no system bus answers "could not create the Windows power
// request: …"; a session idle inhibit that is offered but refused answers
// "could not keep the Windows display active: …"; a refused logind inhibitor
// answers "could not keep Windows awake: …". Nothing stays held after one.
std::unique_ptr<PowerRequester> make_logind_power_requester(PowerBusAddresses buses = {});

}  // namespace station::platform
