// The shell's automation mode is asked for only by its exact flag, and a
// shell not asked for it leaves no remote inspector address for the
// browser engine to listen on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/automation.hpp"
#include "shell/gtk_shell.hpp"

namespace station::shell {
namespace {

TEST(ShellOptions, OnlyTheExactFlagAsksForAutomation) {
  const struct {
    std::vector<std::string> args;
    bool automation;
  } cases[] = {
      {{"dorvane-station"}, false},
      {{}, false},
      {{"dorvane-station", "--test-automation"}, true},
      {{"dorvane-station", "--other", "--test-automation"}, true},
      {{"--test-automation"}, false},  // the program's own name is not an argument
      {{"dorvane-station", "--test-automation=1"}, false},
      {{"dorvane-station", "--TEST-AUTOMATION"}, false},
      {{"dorvane-station", "--test-automation "}, false},
      {{"dorvane-station", "-test-automation"}, false},
      {{"dorvane-station", std::string("--test-automation\0x", 19)}, false},
      {{"dorvane-station", "--test-automation\xff"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(shell_options(c.args).automation, c.automation) << joined;
  }
}

TEST(ShellOptions, ANormalShellDropsTheInspectorAddressAnAutomationShellKeepsIt) {
  ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:45693", 1);
  ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:45694", 1);
  { GtkShell normal; }
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);

  ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:45693", 1);
  { GtkShell automated(ShellOptions{.automation = true}); }
  ASSERT_NE(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_STREQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), "127.0.0.1:45693");
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
}

}  // namespace
}  // namespace station::shell
