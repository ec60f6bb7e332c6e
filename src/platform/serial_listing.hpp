#pragma once
// The serial ports present on this machine, for the setup screens.
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace station::platform {

// Device paths of the real serial ports (on-board UARTs that exist, USB and
// Bluetooth serial adapters), in the order the system enumeration gives
// them. Pseudo-terminals are never listed: they are not line devices. Each
// path is a name that SerialPort::open accepts. A failed enumeration
// answers the library's description of the failure.
Result<std::vector<std::string>> list_serial_ports();

}  // namespace station::platform
