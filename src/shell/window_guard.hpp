#pragma once
#include <gtk/gtk.h>

#include "core/lockdown/lockdown_state.hpp"

namespace station::shell {

// True when a close request may proceed: never while the window is locked
// down over its monitor.
bool close_allowed(LockdownState& lockdown);

// Connects the close guard to a window's close requests.
void install_close_guard(GtkWidget* window, LockdownState& lockdown);

}  // namespace station::shell
