/*
 * Assembles the built-in configuration from literals and build settings, then checks the version
 * and development address before handing it out. The version check splits off the build and
 * pre-release parts and tests each remaining piece with the small helpers here. Callers get either
 * a complete configuration or an error text, and can then look up a window by its label.
 */
#include "core/config/app_config.hpp"

#include <cctype>

#include "station_build_settings.hpp"

namespace station {

// The pointer refers into `windows`, so it dies with the configuration or when that vector
// reallocates. With equal labels the first entry wins; an unknown label gives null.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {

// A lone "0" passes but "01" does not, since a leading zero is refused in any longer number.
bool is_numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return s.size() == 1 || s[0] != '0';
}

bool is_dotted_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot `start` equals the size, so the next part is empty and refused: "rc."
    // fails just as "rc..1" does.
    start = dot + 1;
  }
}

bool looks_like_url(std::string_view s) {
  auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : s.substr(0, colon))
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return s.size() > colon + 3;
}

}  // namespace

bool is_semver(std::string_view text) {
  std::string_view core = text;
  // The build part must be cut first because it may hold a dash itself: in "1.0.0+a-b" a search
  // for the dash first would take "b" for a pre-release. "1.0.0-rc.1+5" splits into "5", "rc.1"
  // and "1.0.0".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!is_dotted_identifiers(core.substr(plus + 1))) return false;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    if (!is_dotted_identifiers(core.substr(dash + 1))) return false;
    core = core.substr(0, dash);
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = core.find('.', start);
    if (!is_numeric_identifier(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

Result<AppConfig> build_app_config() {
  AppConfig c;
  c.identifier = "app.dorvane.station";
  c.product_name = "Dorvane Station";
  c.version = "2.1.0";
  c.windows.push_back(WindowConfig{"main", "Dorvane Station", "index.html", 1280.0, 800.0});
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.dev_url = "http://localhost:5273";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {
      std::string("https://") + STATION_RELEASE_HOST + "/station/stable/latest.json",
      std::string("https://") + STATION_CODE_HOST + "/" + STATION_RELEASE_REPO +
          "/releases/download/station-stable-channel/latest.json",
  };
  c.updater.pubkey = STATION_UPDATER_PUBKEY;
  c.package = PackageInfo{"Dorvane Station", c.version, "", "Dorvane line station", "dorvane-station"};
  if (!is_semver(c.version)) return fail("the version " + c.version + " is not a semantic version");
  if (!looks_like_url(c.dev_url)) return fail("the development address " + c.dev_url + " is not a URL");
  return c;
}

}  // namespace station
