#include "core/permissions/grant.hpp"

#include <algorithm>

namespace station {
namespace {

// The one window every grant names.
constexpr std::string_view kGrantedWindow = "main";

}  // namespace

const std::vector<GrantedGroup>& granted_groups() {
  // The core default sets (app, event, image, menu, path, resources, tray,
  // webview, window), the process group's restart only (its default set would
  // also allow exit), and the SQL group's defaults plus execute. Nothing of
  // the updater group: updates go only through the application commands.
  static const std::vector<GrantedGroup> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"sql", {"close", "execute", "load", "select"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return groups;
}

std::vector<std::string> granted_commands() {
  std::vector<std::string> out;
  for (const auto& g : granted_groups())
    for (auto c : g.commands) out.push_back("plugin:" + std::string(g.group) + "|" + std::string(c));
  return out;
}

bool is_granted(std::string_view full_name, std::string_view window_label) {
  if (window_label != kGrantedWindow) return false;
  constexpr std::string_view prefix = "plugin:";
  if (full_name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = full_name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view group = rest.substr(0, bar), command = rest.substr(bar + 1);
  for (const auto& g : granted_groups()) {
    if (g.group != group) continue;
    return std::find(g.commands.begin(), g.commands.end(), command) != g.commands.end();
  }
  return false;
}

}  // namespace station
