/*
 * Takes a snapshot of the kernel's interface list and reduces it to one yes or no.
 * machine_interfaces() does the system call, while network_usable() judges only the list it is
 * given. An interface with several addresses has several entries, and one good entry is enough.
 */
#include "platform/link_state.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace station::platform {

bool network_usable(const std::vector<InterfaceAddress>& interfaces) {
  bool loopback_usable = false;
  bool line_interface_on = false;
  for (const auto& entry : interfaces) {
    if (entry.loopback) {
      loopback_usable = loopback_usable || (entry.up && entry.routable_address);
      continue;
    }
    if (!entry.up) continue;
    line_interface_on = true;
    if (entry.running && entry.routable_address) return true;
  }
  return loopback_usable && !line_interface_on;
}

namespace {

bool routable(const sockaddr* address) {
  // getifaddrs leaves the address null for an interface that has none.
  if (!address) return false;
  if (address->sa_family == AF_INET) return true;
  if (address->sa_family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  return !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
}

}  // namespace

std::vector<InterfaceAddress> machine_interfaces() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress item;
    item.name = entry->ifa_name ? entry->ifa_name : "";
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    item.routable_address = routable(entry->ifa_addr);
    result.push_back(std::move(item));
  }
  freeifaddrs(list);
  return result;
}

}  // namespace station::platform
