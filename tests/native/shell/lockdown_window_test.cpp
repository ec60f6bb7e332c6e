// Kiosk lockdown of a real GTK window under a real window manager: a private
// X server and openbox on it.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"
#include "shell/gtk_window_ops.hpp"
#include "shell/window_guard.hpp"
#include "support/child_process.hpp"

namespace station::shell {
namespace {

namespace fs = std::filesystem;
using station::testing::Child;

// Spins the main loop until `done` holds. The limit only ends a test that
// would hang otherwise; nothing is timed.
bool spin_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    else
      g_usleep(2000);
  }
  return true;
}

std::string run_output(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return {};
  char buf[1024];
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

bool wm_running(const std::string& display) {
  return run_output("DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK").find("window id #") !=
         std::string::npos;
}

class LockdownWindow : public ::testing::Test {
 protected:
  // One X server and window manager per test process, for every suite of
  // this file: GTK cannot survive its display going away, so they stay
  // until the process ends.
  static void SetUpTestSuite() {
    if (display_) return;
    static struct Cleanup {
      ~Cleanup() {
        delete wm_;
        delete xserver_;
        std::error_code ec;
        if (dir_) fs::remove_all(*dir_, ec);
      }
    } cleanup;
    std::string tmpl = (fs::temp_directory_path() / "lockdown-x-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);

    // Two monitors side by side where the dummy video driver of Xorg is
    // there to give them; Xvfb offers a single one.
    if (!start_two_monitor_server(tmpl)) {
      std::optional<std::string> name = start_server(
          {"/usr/bin/Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
      ASSERT_TRUE(name) << "Xvfb did not start";
      display_name_ = new std::string(*name);
    }

    wm_ = new Child({"/usr/bin/openbox", "--sm-disable"},
                    {{"DISPLAY", *display_name_}, {"HOME", tmpl}, {"XDG_CONFIG_HOME", tmpl + "/config"}});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!wm_running(*display_name_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "openbox did not start";
      g_usleep(20000);
    }

    // GTK may already be running on another display in this process; the
    // window is put on the private one either way.
    if (!gdk_display_get_default()) {
      ::setenv("DISPLAY", display_name_->c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
      gdk_set_allowed_backends("x11");
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    display_ = gdk_display_open(display_name_->c_str());
    ASSERT_NE(display_, nullptr);
  }

  // Starts an X server that writes its display number to the descriptor
  // given after -displayfd; answers ":<number>" once it accepts clients.
  static std::optional<std::string> start_server(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
    xserver_ = new Child(argv, {}, fds[1]);
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n <= 0) {
      delete xserver_;
      xserver_ = nullptr;
      return std::nullopt;
    }
    return ":" + std::string(buf, std::strcspn(buf, "\n"));
  }

  static bool start_two_monitor_server(const std::string& dir) {
    const fs::path xorg = "/usr/lib/xorg/Xorg";
    if (::geteuid() != 0 || !fs::exists(xorg) || !fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
      return false;
    const fs::path conf = fs::path(dir) / "xorg.conf";
    std::ofstream(conf) << "Section \"ServerFlags\"\n Option \"AutoAddDevices\" \"false\"\n"
                           " Option \"AutoEnableDevices\" \"false\"\n Option \"DontVTSwitch\" \"true\"\nEndSection\n"
                           "Section \"Device\"\n Identifier \"dummy\"\n Driver \"dummy\"\n VideoRam 65536\nEndSection\n"
                           "Section \"Screen\"\n Identifier \"screen\"\n Device \"dummy\"\n DefaultDepth 24\n"
                           " SubSection \"Display\"\n  Depth 24\n  Virtual 1824 768\n EndSubSection\nEndSection\n";
    fs::create_directories(fs::path(dir) / "xorg.conf.d");
    std::optional<std::string> name =
        start_server({xorg.string(), "-noreset", "-novtswitch", "-sharevts", "-nolisten", "tcp", "-config", conf.string(),
                      "-configdir", (fs::path(dir) / "xorg.conf.d").string(), "-logfile",
                      (fs::path(dir) / "xorg.log").string()});
    if (!name) return false;
    // The second output only comes alive with a mode of its own, and shows
    // as connected to clients that do not poll (GDK) once a query has polled
    // the outputs again.
    for (std::vector<std::string> args : {std::vector<std::string>{"--addmode", "DUMMY1", "800x600"},
                                          std::vector<std::string>{"--output", "DUMMY1", "--mode", "800x600",
                                                                   "--right-of", "DUMMY0"},
                                          std::vector<std::string>{"--query"}}) {
      args.insert(args.begin(), "/usr/bin/xrandr");
      if (Child(args, {{"DISPLAY", *name}}).wait() != 0) {
        delete xserver_;
        xserver_ = nullptr;
        return false;
      }
    }
    display_name_ = new std::string(*name);
    return true;
  }

  void SetUp() override {
    ASSERT_NE(display_, nullptr) << "no X server with a window manager for these tests";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_screen(GTK_WINDOW(window_), gdk_display_get_default_screen(display_));
    gtk_window_set_title(GTK_WINDOW(window_), "Dorvane Station");
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                       ++*static_cast<int*>(n);
                       return FALSE;  // the guard below decides
                     }),
                     &close_requests_);
    install_close_guard(window_, station_.lockdown());
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                       *static_cast<bool*>(flag) = true;
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     &destroyed_);
    ops_ = std::make_unique<GtkWindowOps>(GTK_WINDOW(window_));
    station_.set_window(ops_.get());
  }

  void TearDown() override {
    station_.set_window(nullptr);
    ops_.reset();
    if (window_ && !destroyed_) gtk_widget_destroy(window_);
    spin_until([] { return !gtk_events_pending(); });
  }

  Reply call(const std::string& command) {
    Reply reply = Reply::failure("no answer");
    Invocation inv{command, *parse_json_checked("{}"), [&](Reply r) { reply = std::move(r); }};
    EXPECT_TRUE(dispatch_command(std::move(inv), station_, table_));
    return reply;
  }

  void show_at(int x, int y) {
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(spin_until([&] {
      GdkWindow* w = gtk_widget_get_window(window_);
      return w && gdk_window_is_viewable(w) && gtk_window_is_active(GTK_WINDOW(window_));
    }));
  }

  GdkRectangle frame() {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gtk_widget_get_window(window_), &r);
    return r;
  }
  GdkRectangle monitor_geometry(int index) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display_, index), &r);
    return r;
  }
  // The window's state as the window manager published it.
  std::string wm_state() {
    return run_output("DISPLAY=" + *display_name_ + " xprop -id " + std::to_string(*ops_->native_handle()) +
                      " _NET_WM_STATE");
  }

  // A close request as the window manager makes it from its key binding.
  void press_close() {
    Child key({"/usr/bin/xdotool", "key", "--clearmodifiers", "alt+F4"}, {{"DISPLAY", *display_name_}});
    ASSERT_EQ(key.wait(), 0);
  }

  static inline fs::path* dir_ = nullptr;
  static inline Child* xserver_ = nullptr;
  static inline Child* wm_ = nullptr;
  static inline std::string* display_name_ = nullptr;
  static inline GdkDisplay* display_ = nullptr;

  NullEventSink events_;
  Station station_{AppConfig{}, StationPaths{}, events_, 1, 1};
  CommandTable table_ = build_command_table();
  GtkWidget* window_ = nullptr;
  std::unique_ptr<GtkWindowOps> ops_;
  int close_requests_ = 0;
  bool destroyed_ = false;
};

bool same(const GdkRectangle& a, const GdkRectangle& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string text(const GdkRectangle& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

TEST_F(LockdownWindow, CoversTheWholeMonitorAndRefusesCloseUntilExit) {
  show_at(100, 120);
  Reply enter = call("enter_lockdown");
  ASSERT_TRUE(enter.ok) << enter.value.dump();
  EXPECT_TRUE(station_.lockdown().active());

  const GdkRectangle target = monitor_geometry(0);
  ASSERT_TRUE(spin_until([&] {
    const std::string wm = wm_state();
    return wm.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos &&
           wm.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           wm.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos && same(frame(), target) &&
           gtk_window_is_active(GTK_WINDOW(window_));
  })) << "frame " << text(frame()) << ", " << wm_state() << ", active " << gtk_window_is_active(GTK_WINDOW(window_));
  // The close key goes to the window that has the focus; the window manager
  // gives it back only after it made the window full screen.
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window_)));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window_)));

  press_close();
  ASSERT_TRUE(spin_until([&] { return close_requests_ == 1; })) << "the close request never arrived";
  spin_until([] { return !gtk_events_pending(); });
  EXPECT_FALSE(destroyed_);
  EXPECT_TRUE(gtk_widget_get_visible(window_));

  Reply exit = call("exit_lockdown");
  ASSERT_TRUE(exit.ok) << exit.value.dump();
  EXPECT_FALSE(station_.lockdown().active());
  ASSERT_TRUE(spin_until([&] {
    const std::string wm = wm_state();
    return wm.find("_NET_WM_STATE_FULLSCREEN") == std::string::npos &&
           wm.find("_NET_WM_STATE_ABOVE") == std::string::npos &&
           wm.find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos && gtk_window_is_active(GTK_WINDOW(window_));
  }));
  EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window_)));

  // Now the same request ends the window and, as in the station, its loop.
  press_close();
  guint guard = g_timeout_add_seconds(30, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  if (!destroyed_) g_source_remove(guard);
  EXPECT_TRUE(destroyed_);
  EXPECT_EQ(close_requests_, 2);
}

// The window starts across the border of the two monitors; it must cover the
// one holding most of it, whole.
class LockdownTwoMonitors : public LockdownWindow, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(LockdownTwoMonitors, CoversTheMonitorHoldingMostOfTheWindow) {
  if (gdk_display_get_n_monitors(display_) < 2) GTEST_SKIP() << "this X server has a single monitor";
  ASSERT_EQ(text(monitor_geometry(0)), "0,0 1024x768");
  ASSERT_EQ(text(monitor_geometry(1)), "1024,0 800x600");
  const auto [x, expected] = GetParam();
  show_at(x, 100);  // 400 wide
  ASSERT_TRUE(call("enter_lockdown").ok);
  const GdkRectangle target = monitor_geometry(expected);
  ASSERT_TRUE(spin_until([&] {
    return wm_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos && same(frame(), target);
  })) << "frame " << text(frame());
  ASSERT_TRUE(call("exit_lockdown").ok);
}

INSTANTIATE_TEST_SUITE_P(Placements, LockdownTwoMonitors,
                         ::testing::Values(std::pair{1024 - 100, 1},   // 300 of 400 on the right
                                           std::pair{1024 - 300, 0},   // 300 of 400 on the left
                                           std::pair{1024 + 200, 1}));  // wholly on the right

TEST_F(LockdownWindow, AWindowNotShownYetIsRolledBackAndStaysClosable) {
  // Never shown: there is no X window to place.
  Reply enter = call("enter_lockdown");
  ASSERT_FALSE(enter.ok);
  EXPECT_EQ(enter.value, "the main window is not shown yet");
  EXPECT_FALSE(station_.lockdown().active());
  EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(window_)));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window_)));
  EXPECT_TRUE(close_allowed(station_.lockdown()));
}

}  // namespace
}  // namespace station::shell
