#include "shell/window_guard.hpp"

namespace station::shell {

bool close_allowed(LockdownState& lockdown) { return !lockdown.active(); }

namespace {
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE stops the close; the window stays and the program keeps running.
  return close_allowed(*static_cast<LockdownState*>(data)) ? FALSE : TRUE;
}
}  // namespace

void install_close_guard(GtkWidget* window, LockdownState& lockdown) {
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &lockdown);
}

}  // namespace station::shell
