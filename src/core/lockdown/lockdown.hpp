#pragma once
// Kiosk lockdown of the main window: no frame, not in the taskbar, above
// every other window, full screen over the monitor it is on, and not to be
// closed while the flag in LockdownState is set.
#include <string>

#include "core/common/result.hpp"
#include "core/lockdown/lockdown_state.hpp"
#include "core/lockdown/window_ops.hpp"

namespace station {

inline constexpr const char* kNoMainWindow = "No main window";

// `window` may be null (no main window).
Status<> enter_lockdown(WindowOps* window, LockdownState& state);
Status<> exit_lockdown(WindowOps* window, LockdownState& state);

Status<> cover_main_monitor(WindowOps& window);

// Undoes the window steps and clears the flag; answers the causing text,
// extended with whatever could not be undone.
std::string rollback_lockdown(WindowOps& window, LockdownState& state, const std::string& cause);

}  // namespace station
