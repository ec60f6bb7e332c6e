#pragma once
// The printers the spooler knows, for the setup screens: every queue, local
// and network alike, with the USB-attached ones first.
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/json_reader.hpp"

namespace station {

struct PrinterInfo {
  std::string name;  // the queue name the usb print target takes
  std::string port;  // where the queue prints: its device URI
};

// {"name": ..., "port": ...}, in that order.
Json printer_info_json(const PrinterInfo& info);

// True when the first three bytes, ASCII upper-cased, are "USB".
bool is_usb_port(std::string_view port);

// USB printers before all others; the order within each group is kept.
void order_usb_first(std::vector<PrinterInfo>& printers);

// The spooler's queues, USB first, or the spooler's error text.
Result<std::vector<PrinterInfo>> list_usb_printers();

}  // namespace station
