#pragma once
// The page's window and browser-view queries ("plugin:window|…" and
// "plugin:webview|…"), answered from the front's real window. Only state is
// read; of changes, only the maximize toggle and the developer tools are
// offered. A front without a window registers nothing, so there these
// groups are not supported.
#include "bridge/shell_window.hpp"

namespace station::bridge {

class Router;

void register_window_plugins(Router& router, ShellWindow& window);

}  // namespace station::bridge
