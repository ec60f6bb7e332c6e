// When the station counts its network as usable: without asking for a
// default route, so a line network without a gateway and a server beside
// the station both count, while a pulled cable still takes it away.
#include <gtest/gtest.h>

#include "platform/link_state.hpp"

namespace {

using station::platform::InterfaceAddress;
using station::platform::network_usable;

InterfaceAddress loopback(bool up = true) { return {"lo", true, up, up, true}; }
InterfaceAddress line(bool up, bool running, bool routable_address) {
  return {"eth0", false, up, running, routable_address};
}

struct Case {
  const char* what;
  std::vector<InterfaceAddress> interfaces;
  bool usable;
};

TEST(NetworkUsable, FollowsTheInterfacesNotTheRoutes) {
  const Case cases[] = {
      {"nothing at all", {}, false},
      {"loopback only, up", {loopback()}, true},
      {"loopback only, down", {loopback(false)}, false},
      {"line interface with carrier and address", {loopback(), line(true, true, true)}, true},
      {"line interface without carrier (cable pulled)", {loopback(), line(true, false, true)}, false},
      {"line interface up with no address yet", {loopback(), line(true, true, false)}, false},
      {"line interface switched off: loopback counts again", {loopback(), line(false, false, true)}, true},
      {"one good line among bad ones",
       {loopback(), line(true, false, true), line(true, true, false), line(true, true, true)},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(network_usable(c.interfaces), c.usable) << c.what;
}

TEST(NetworkUsable, TheMachinesOwnInterfacesIncludeLoopback) {
  bool seen = false;
  for (const auto& entry : station::platform::machine_interfaces()) seen = seen || entry.loopback;
  EXPECT_TRUE(seen);
}

}  // namespace
