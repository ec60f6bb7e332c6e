/*
 * Builds the environment GIO reads when it picks its network monitor, and changes it only after
 * finding the module on disk. An empty answer means the setup was done; a text says why it was
 * not.
 */
#include "shell/network_monitor_choice.hpp"

#include <cstdlib>
#include <system_error>

namespace station::shell {

std::filesystem::path link_monitor_folder(const std::filesystem::path& program) {
  return program.parent_path() / kLinkMonitorFolder;
}

std::string choose_network_monitor() {
  std::error_code error;
  // The link names the running binary whatever the working directory or argv says.
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "no network monitor of its own: the program's path is unknown";
  auto folder = link_monitor_folder(program);
  if (!std::filesystem::exists(folder / "libstation-link-monitor.so", error)) {
    return "no network monitor of its own: " + folder.string() + " holds no module";
  }
  std::string modules = folder.string();
  // Earlier folders stay, behind ours: "/a" becomes "<folder>:/a".
  if (const char* earlier = std::getenv("GIO_EXTRA_MODULES"); earlier && *earlier) modules += std::string(":") + earlier;
  ::setenv("GIO_EXTRA_MODULES", modules.c_str(), 1);
  ::setenv("GIO_USE_NETWORK_MONITOR", kLinkMonitorName, 0);
  return "";
}

}  // namespace station::shell
