/*
 * Pins down which plugin commands may be called and from which window, by comparing the grant with
 * expectations written out by hand. The grant is seen from three sides: by group, as one flat
 * list, and as a yes or no for a name and a window. The tests check each view and also that the
 * views agree, so a command that is listed but refused would fail. There is no shared state, and
 * the tests can run in any order. A change to the grant therefore needs the group count, the total
 * and the full list here to change with it.
 */
#include "core/permissions/grant.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace station {
namespace {

TEST(Grant, NinetySevenCommandsInTheirGroups) {
  // The counts add up to the total below: 8 + 4 + 5 + 22 + 8 + 1 + 1 + 4 + 12 + 4 + 28 = 97. The
  // maps are compared whole, so a group that is missing or extra fails as well as a wrong count.
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},   {"event", 4},     {"image", 5}, {"menu", 22}, {"path", 8},    {"process", 1},
      {"resources", 1}, {"sql", 4}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  std::map<std::string, std::size_t> counts;
  for (const auto& g : granted_groups()) counts[std::string(g.group)] = g.commands.size();
  EXPECT_EQ(counts, expected);
  auto all = granted_commands();
  EXPECT_EQ(all.size(), 97u);
  // A set keeps one copy of each name, so if one of the 97 entries repeated another, the size here
  // would be 96 although the list itself still had the right length.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 97u);  // no name twice
}

TEST(Grant, IsExactlyTheseNinetySevenNames) {
  // Written out in full, so that a name added to or dropped from the grant,
  // or misspelt in it, shows here.
  const std::set<std::string> expected = {
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
      "plugin:app|shell_version",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
      "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
      "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:process|restart",
      "plugin:resources|close",
      "plugin:sql|close", "plugin:sql|execute", "plugin:sql|load", "plugin:sql|select",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
      "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
  };
  // Guards the list above and not the grant: a name typed twice in it would silently vanish in the
  // set and leave 96.
  ASSERT_EQ(expected.size(), 97u);
  auto granted = granted_commands();
  // Equality works in both directions: a granted name that is not in the list fails just as a
  // listed name that is not granted.
  EXPECT_EQ(std::set<std::string>(granted.begin(), granted.end()), expected);
  // The lookup is asked for each name too, since a correct list does not prove that is_granted
  // accepts what is on it.
  for (const auto& name : expected) EXPECT_TRUE(is_granted(name, "main")) << name;
}

TEST(Grant, OnlyTheMainWindowAndOnlyTheList) {
  struct Case {
    const char* name;
    const char* window;
    bool granted;
  };
  // A granted neighbour opens nothing else in its group: restart is allowed but exit is not,
  // is_fullscreen but not set_fullscreen. No updater command is granted at all. Names and windows
  // must match exactly, including case, so "Main" and "plugin:SQL" are refused, as are a name
  // without the "plugin:" prefix and one without a command part.
  const Case cases[] = {
      {"plugin:sql|select", "main", true},
      {"plugin:sql|execute", "main", true},
      {"plugin:process|restart", "main", true},
      {"plugin:app|version", "main", true},
      {"plugin:window|is_fullscreen", "main", true},
      {"plugin:window|inner_size", "main", true},
      {"plugin:process|exit", "main", false},
      {"plugin:window|set_fullscreen", "main", false},
      {"plugin:window|close", "main", false},
      {"plugin:webview|create_webview_window", "main", false},
      {"plugin:updater|check", "main", false},
      {"plugin:updater|download", "main", false},
      {"plugin:updater|install", "main", false},
      {"plugin:updater|download_and_install", "main", false},
      {"plugin:sql|select", "other", false},
      {"plugin:sql|select", "Main", false},
      {"plugin:SQL|select", "main", false},
      {"sql|select", "main", false},
      {"plugin:sql", "main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_granted(c.name, c.window), c.granted) << c.name << " on " << c.window;
  // Every granted name is tried from a second window, so no single command can be open to more
  // than the main one without failing here.
  for (const auto& name : granted_commands()) EXPECT_FALSE(is_granted(name, "settings")) << name;
}

}  // namespace
}  // namespace station
