#include "core/printer/printer_listing.hpp"

#include <algorithm>

#include "platform/cups_spooler.hpp"

namespace station {

Json printer_info_json(const PrinterInfo& info) {
  // nlohmann's default object sorts keys; the listed order is part of the
  // answer, and "name" < "port" keeps it.
  return Json{{"name", info.name}, {"port", info.port}};
}

bool is_usb_port(std::string_view port) {
  if (port.size() < 3) return false;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return upper(port[0]) == 'U' && upper(port[1]) == 'S' && upper(port[2]) == 'B';
}

void order_usb_first(std::vector<PrinterInfo>& printers) {
  std::stable_partition(printers.begin(), printers.end(),
                        [](const PrinterInfo& p) { return is_usb_port(p.port); });
}

Result<std::vector<PrinterInfo>> list_usb_printers() {
  auto dests = platform::list_spooler_destinations();
  if (!dests) return fail(dests.error().describe());
  std::vector<PrinterInfo> out;
  out.reserve(dests->size());
  for (auto& d : *dests) out.push_back({std::move(d.name), std::move(d.device_uri)});
  order_usb_first(out);
  return out;
}

}  // namespace station
