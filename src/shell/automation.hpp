#pragma once
// The window's test-only automation mode. WebDriver (WebKitWebDriver)
// controls the real station window only when the program was started with
// `--test-automation`; in every other run the browser engine refuses
// automation sessions and no remote inspector listens.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace station::shell {

inline constexpr const char* kAutomationFlag = "--test-automation";

struct ShellOptions {
  bool automation = false;
};

// The shell's options from the program's arguments (the program name
// first). Only the exact flag asks for automation.
ShellOptions shell_options(const std::vector<std::string>& args);

// Normal runs: takes the remote inspector's address out of the environment
// before the browser engine starts, so no automation client or inspector can
// reach the window even when the address was handed down. Call before any
// thread starts (it changes the environment).
void forbid_remote_control();

// Allows or refuses automation sessions on `context`; when allowed, a
// session that asks for a browsing context gets `view`, the main window's
// one view, once.
// The session names the program as `name` (the browser name a WebDriver
// client may ask for).
void set_up_automation(WebKitWebContext* context, WebKitWebView** view, bool allowed, const std::string& name);

}  // namespace station::shell
