/*
 * Moves the main window into and out of kiosk mode through WindowOps and keeps the flag in
 * LockdownState in step. Entering stops at the first failing step and sets the flag only after the
 * monitor is covered; a failure in covering undoes the window steps. Leaving and rolling back
 * instead try every step, gather the errors and clear the flag regardless.
 */
#include "core/lockdown/lockdown.hpp"

#include <vector>

namespace station {
namespace {

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// Records a failure without returning, so that one refused step does not keep the later ones from
// being tried.
void collect(std::vector<std::string>& errors, const Status<>& step) {
  if (!step) errors.push_back(step.error());
}

}  // namespace

// The handle is fetched only to prove that the native window exists; its value is not used. Focus
// comes last, and its failure counts as a failure to cover, which makes enter_lockdown roll back.
Status<> cover_main_monitor(WindowOps& window) {
  if (auto handle = window.native_handle(); !handle) return fail(handle.error());
  std::optional<int> monitor = window.monitor_of_window();
  if (!monitor) return fail("No monitor for main window");
  std::optional<MonitorRect> bounds = window.monitor_bounds(*monitor);
  if (!bounds) return fail("Could not read main-window monitor bounds");
  if (!window.cover(*monitor, *bounds)) return fail("Could not cover the main-window monitor");
  return window.set_focus();
}

std::string rollback_lockdown(WindowOps& window, LockdownState& state, const std::string& cause) {
  std::vector<std::string> errors;
  collect(errors, window.set_fullscreen(false));
  collect(errors, window.set_always_on_top(false));
  collect(errors, window.set_skip_taskbar(false));
  collect(errors, window.set_decorations(true));
  // std::mutex cannot be left poisoned by a failed holder, so setting the
  // flag cannot fail here.
  state.set(false);
  if (errors.empty()) return cause;
  // The cause stays in front: cause "A" with failed steps "B" and "C" reads "A; lockdown rollback
  // also failed: B; C".
  return cause + "; lockdown rollback also failed: " + join(errors);
}

Status<> enter_lockdown(WindowOps* window, LockdownState& state) {
  if (!window) return fail(kNoMainWindow);
  // A failing step is answered at once; what was applied stays applied and
  // the flag is not touched, so the window can still be closed.
  if (auto s = window->set_decorations(false); !s) return s;
  if (auto s = window->set_skip_taskbar(true); !s) return s;
  if (auto s = window->set_always_on_top(true); !s) return s;
  if (auto s = window->set_fullscreen(true); !s) return s;
  if (auto covered = cover_main_monitor(*window); !covered)
    return fail(rollback_lockdown(*window, state, covered.error()));
  // Set last, so that the flag never reports a lockdown whose window steps did not all succeed in
  // this call.
  state.set(true);
  return ok_status();
}

Status<> exit_lockdown(WindowOps* window, LockdownState& state) {
  if (!window) return fail(kNoMainWindow);
  std::vector<std::string> errors;
  collect(errors, window->set_skip_taskbar(false));
  collect(errors, window->set_always_on_top(false));
  collect(errors, window->set_decorations(true));
  collect(errors, window->set_fullscreen(false));
  // Cleared even when steps failed, so a window that could not be fully restored is not also kept
  // from closing. The caller still gets the joined errors.
  state.set(false);
  if (!errors.empty()) return fail(join(errors));
  return ok_status();
}

}  // namespace station
