#pragma once
#include <mutex>

namespace station {

// True exactly while the main window is locked over its monitor. Read by the
// window-close guard, written by the lockdown commands.
struct LockdownState {
  std::mutex mutex;
  bool lockdown_active = false;

  bool active() {
    std::lock_guard lock(mutex);
    return lockdown_active;
  }
  void set(bool value) {
    std::lock_guard lock(mutex);
    lockdown_active = value;
  }
};

}  // namespace station
