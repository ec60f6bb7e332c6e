#pragma once
// Whether the machine has a network the station can use, from its
// interfaces alone. A line network often has no gateway, so a default route
// is not asked for: an interface that is up, has its carrier and an address
// is enough. The loopback interface counts only while no other interface is
// switched on, as on a machine whose server runs beside the station; once a
// line interface is on, its cable decides.
#include <string>
#include <vector>

namespace station::platform {

struct InterfaceAddress {
  std::string name;
  bool loopback = false;
  bool up = false;       // switched on (IFF_UP)
  bool running = false;  // carrier present (IFF_RUNNING)
  // An IPv4 address, or an IPv6 address beyond the link-local one every
  // interface gives itself; false for an entry without such an address.
  bool routable_address = false;
};

bool network_usable(const std::vector<InterfaceAddress>& interfaces);

// The machine's interfaces now (getifaddrs); empty when they cannot be read.
std::vector<InterfaceAddress> machine_interfaces();

}  // namespace station::platform
