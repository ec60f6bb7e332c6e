#pragma once
// Points GIO, in this program and in the browser engine's processes it
// starts, at the station's own network monitor (a module built beside the
// program), which counts a network without a default route as online.
// Must run before GTK, GIO or the engine start.
#include <filesystem>
#include <string>

namespace station::shell {

inline constexpr const char* kLinkMonitorName = "station-link";
inline constexpr const char* kLinkMonitorFolder = "gio-link-monitor";

// The module folder for a program at `program`: beside it.
std::filesystem::path link_monitor_folder(const std::filesystem::path& program);

// Sets GIO_EXTRA_MODULES (the folder first) and GIO_USE_NETWORK_MONITOR
// when the folder holds the module; a monitor the environment already names
// is kept. Answers what it did, for the log; empty when it did nothing.
std::string choose_network_monitor();

}  // namespace station::shell
