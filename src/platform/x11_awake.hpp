#pragma once
// The X server's own blanking: its screen saver and its display power
// saving (DPMS) act on X input alone, so a shift worked on a serial scanner
// looks idle to them. While held, the screen saver is suspended on a
// connection of our own (the server lifts that by itself if the connection
// drops) and DPMS is switched off; release puts DPMS back as it was.
#include <memory>
#include <string>

namespace station::platform {

class X11Awake {
 public:
  virtual ~X11Awake() = default;
};

// `display` names the X display; empty means $DISPLAY. Answers null where
// there is no X display to reach or it offers neither extension (Wayland,
// a headless machine): nothing to hold there.
std::unique_ptr<X11Awake> hold_x11_awake(const std::string& display);

}  // namespace station::platform
