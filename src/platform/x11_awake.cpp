/*
 * Keeps an X display awake for as long as the returned object lives, by suspending the screen
 * saver and turning DPMS off. hold_x11_awake opens its own connection, finds out which of the two
 * applies, and passes the connection and both answers to the holder, whose destructor undoes just
 * those steps and closes the connection. The caller gets null when no display opens or neither
 * step applies.
 */
#include "platform/x11_awake.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

namespace station::platform {
namespace {

class HeldX11Awake final : public X11Awake {
 public:
  HeldX11Awake(Display* display, bool suspended, bool dpms_was_on)
      : display_(display), suspended_(suspended), dpms_was_on_(dpms_was_on) {}
  ~HeldX11Awake() override {
    if (suspended_) XScreenSaverSuspend(display_, False);
    // DPMS is a setting of the whole server, so closing the connection would not bring it back.
    if (dpms_was_on_) DPMSEnable(display_);
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  HeldX11Awake(const HeldX11Awake&) = delete;
  HeldX11Awake& operator=(const HeldX11Awake&) = delete;

 private:
  Display* display_;
  bool suspended_;
  bool dpms_was_on_;
};

// Suspending needs version 1.1 of the screen-saver extension; an older
// server would answer the request with an error.
bool can_suspend(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XScreenSaverQueryExtension(d, &event, &error)) return false;
  if (!XScreenSaverQueryVersion(d, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 1);
}

bool dpms_enabled(Display* d) {
  int event = 0, error = 0;
  if (!DPMSQueryExtension(d, &event, &error) || !DPMSCapable(d)) return false;
  CARD16 level = 0;
  BOOL enabled = False;
  return DPMSInfo(d, &level, &enabled) && enabled;
}

}  // namespace

std::unique_ptr<X11Awake> hold_x11_awake(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (!name || !*name) return nullptr;
  Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  const bool suspend = can_suspend(d);
  const bool dpms_on = dpms_enabled(d);
  if (!suspend && !dpms_on) {
    XCloseDisplay(d);
    return nullptr;
  }
  if (suspend) XScreenSaverSuspend(d, True);
  if (dpms_on) {
    DPMSForceLevel(d, DPMSModeOn);  // a display already asleep wakes up
    DPMSDisable(d);
  }
  // Xlib buffers requests, and nothing else uses this connection until the destructor; without
  // this they could stay unsent.
  XSync(d, False);
  return std::make_unique<HeldX11Awake>(d, suspend, dpms_on);
}

}  // namespace station::platform
