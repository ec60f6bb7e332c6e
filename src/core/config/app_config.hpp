#pragma once
// The built-in application configuration. It is compiled into the program;
// nothing on a workstation can change it. The release-server host, the
// publisher's repository and the update public key are build settings.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace station {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  double width = 0;
  double height = 0;
};

// How the installer of an update package is run.
struct UpdaterWindowsConfig {
  std::string install_mode = "passive";  // "basicUi", "quiet" or "passive"
  std::vector<std::string> installer_args;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public key file
  std::optional<UpdaterWindowsConfig> windows;  // this build sets none
  // Transport weakenings the update policy refuses; never set in a build.
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  PackageInfo package;
  // How long one statement of the page's SQL calls or of an atomic batch
  // may run before it is stopped.
  std::chrono::milliseconds sql_statement_limit{60000};

  const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* https:";

// Builds the configuration; fails only when the version is not a semantic
// version or the development address is not a URL.
Result<AppConfig> build_app_config();

// True for a semantic version "MAJOR.MINOR.PATCH[-pre][+build]".
bool is_semver(std::string_view text);

}  // namespace station
