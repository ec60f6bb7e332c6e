/*
 * Asks libserialport for the ports and copies out their names, leaving out nameless entries and
 * pseudo-terminals. The library owns the list and its strings, so the copies are made before the
 * list is freed. No ports is a success with an empty list.
 */
#include "platform/serial_listing.hpp"

#include <libserialport.h>

#include <string_view>

namespace station::platform {
namespace {

// libserialport already skips tty nodes without a device behind them; this
// guards against a pseudo-terminal ever showing up as a port to pick.
bool is_pseudo_terminal(std::string_view name) {
  return name.starts_with("/dev/pts/") || name.starts_with("/dev/pty") || name == "/dev/ptmx";
}

// Only SP_ERR_FAIL stands for an operating system error, so only then are the library's last
// message and code asked for.
std::string enumeration_failure(sp_return code) {
  if (code == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    std::string text = std::string("serial port enumeration failed: ") + (message ? message : "unknown error") +
                       " (os error " + std::to_string(sp_last_error_code()) + ")";
    // The message is allocated by the library; `text` already holds a copy.
    sp_free_error_message(message);
    return text;
  }
  if (code == SP_ERR_MEM) return "serial port enumeration failed: out of memory";
  if (code == SP_ERR_SUPP) return "serial port enumeration is not supported on this system";
  return "serial port enumeration failed (code " + std::to_string(static_cast<int>(code)) + ")";
}

}  // namespace

Result<std::vector<std::string>> list_serial_ports() {
  sp_port** ports = nullptr;
  sp_return code = sp_list_ports(&ports);
  if (code != SP_OK) return fail(enumeration_failure(code));
  std::vector<std::string> names;
  // A null pointer ends the array.
  for (sp_port** p = ports; p && *p; ++p) {
    const char* name = sp_get_port_name(*p);
    if (!name || !*name || is_pseudo_terminal(name)) continue;
    names.emplace_back(name);
  }
  sp_free_port_list(ports);
  return names;
}

}  // namespace station::platform
