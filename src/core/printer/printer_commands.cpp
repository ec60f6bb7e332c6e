// The label printer commands: printing a program to a target, and the two
// listings the setup screens offer (serial ports, spooler queues).
#include <exception>

#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"
#include "core/printer/base64.hpp"
#include "core/printer/print_target.hpp"
#include "core/printer/printer_listing.hpp"
#include "platform/serial_listing.hpp"

namespace station {
namespace {

// Work on the blocking pool must not throw: nothing there would catch it,
// and the page would never hear back.
template <class Body>
Reply guarded(const char* what, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Reply::failure(std::string(what) + " ended abnormally: " + e.what());
  } catch (...) {
    return Reply::failure(std::string(what) + " ended abnormally");
  }
}

std::optional<Work> prepare_print_bytes(ArgReader& args, Station&) {
  auto target = read_arg<PrintTarget>(args, "target", read_print_target);
  if (!target) return std::nullopt;
  auto payload = args.text("payloadBase64");
  if (!payload) return std::nullopt;
  return [target = std::move(*target), payload = std::move(*payload)] {
    return guarded("print job", [&] {
      // Decoded here rather than while reading the arguments: a large
      // payload is decoded off the main thread. Nothing is sent when it fails.
      auto bytes = decode_base64_strict(payload);
      if (!bytes) return Reply::failure(bytes.error());
      auto printed = print_to_target(target, *bytes);
      if (!printed) return Reply::failure(printed.error());
      return Reply::success(nullptr);
    });
  };
}

std::optional<Work> prepare_list_usb_printers(ArgReader&, Station&) {
  return [] {
    return guarded("printer listing", [] {
      auto printers = list_usb_printers();
      if (!printers) return Reply::failure(printers.error());
      Json list = Json::array();
      for (const auto& p : *printers) list.push_back(printer_info_json(p));
      return Reply::success(std::move(list));
    });
  };
}

std::optional<Work> prepare_list_serial_ports(ArgReader&, Station&) {
  return [] {
    auto ports = platform::list_serial_ports();
    if (!ports) return Reply::failure(ports.error());
    return Reply::success(Json(*ports));
  };
}

}  // namespace

void register_printer_commands(CommandTable& table) {
  table.add({"print_bytes", Runs::TaskPool, prepare_print_bytes});
  table.add({"list_usb_printers", Runs::TaskPool, prepare_list_usb_printers});
  table.add({"list_serial_ports", Runs::Main, prepare_list_serial_ports});
}

}  // namespace station
