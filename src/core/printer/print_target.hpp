#pragma once
// Where one label program goes: a serial port, a TCP printer, or a queue of
// the print spooler. Read from the page's JSON by its `kind` tag.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/commands/json_reader.hpp"

namespace station {

struct SerialTarget {
  std::string port;  // used as given
  std::uint32_t baud = 0;
};

struct TcpTarget {
  std::string host;  // a name or an IP literal
  std::uint16_t port = 0;
};

struct UsbTarget {
  std::string printer;  // a spooler queue, as list_usb_printers names it
};

using PrintTarget = std::variant<SerialTarget, TcpTarget, UsbTarget>;

// {"kind": "serial"|"tcp"|"usb", ...the variant's keys}. Unknown keys are
// ignored. The array form carries the tag first, then the variant's fields
// in order (["tcp", "10.0.0.5", 9100]).
Result<PrintTarget> read_print_target(const Json& value);

// Sends every byte to the target; answers the transport's error text.
Status<> print_to_target(const PrintTarget& target, std::span<const std::uint8_t> bytes);

}  // namespace station
