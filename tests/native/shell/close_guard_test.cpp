// The window-close guard on a real GTK window (the test runs under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/window_guard.hpp"

namespace station::shell {
namespace {

void spin_main_loop() {
  for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

class CloseGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (Xvfb)"; }
};

TEST_F(CloseGuardTest, RefusedWhileLockedDownAllowedAfterwards) {
  LockdownState lockdown;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool destroyed = false;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &destroyed);
  install_close_guard(window, lockdown);
  gtk_widget_show_all(window);
  spin_main_loop();

  lockdown.set(true);
  gtk_window_close(GTK_WINDOW(window));  // the same request as the title bar's close button
  spin_main_loop();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(gtk_widget_get_visible(window));

  lockdown.set(false);
  gtk_window_close(GTK_WINDOW(window));
  spin_main_loop();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace station::shell
