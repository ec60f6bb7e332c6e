#include "core/permissions/grant.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace station {
namespace {

TEST(Grant, NinetySevenCommandsInTheirGroups) {
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},   {"event", 4},     {"image", 5}, {"menu", 22}, {"path", 8},    {"process", 1},
      {"resources", 1}, {"sql", 4}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  std::map<std::string, std::size_t> counts;
  for (const auto& g : granted_groups()) counts[std::string(g.group)] = g.commands.size();
  EXPECT_EQ(counts, expected);
  auto all = granted_commands();
  EXPECT_EQ(all.size(), 97u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 97u);  // no name twice
}

TEST(Grant, OnlyTheMainWindowAndOnlyTheList) {
  struct Case {
    const char* name;
    const char* window;
    bool granted;
  };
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
  for (const auto& name : granted_commands()) EXPECT_FALSE(is_granted(name, "settings")) << name;
}

}  // namespace
}  // namespace station
