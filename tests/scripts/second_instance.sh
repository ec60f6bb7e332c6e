#!/usr/bin/env bash
# A second start of the station ends at once and leaves the running window
# alone: same place, same size, and the focus stays where it was.
# Usage: second_instance.sh <path to dorvane-station>
set -euo pipefail
station="$1"
if [ -z "${STATION_INNER:-}" ]; then
  exec env STATION_INNER=1 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

# A step that fails says which one, rather than ending the check silently.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"

# Waits, looking again every tenth of a second, until "$@" succeeds; the
# bound of a minute only names what never happened on a machine however busy.
patiently() {
  local what="$1"; shift
  local end=$(( $(date +%s) + 60 ))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || { echo "gave up waiting for $what" >&2; return 1; }
    sleep 0.1
  done
}

window_manager_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# The station's window is placed by the window manager, so it must run
# first. A window manager that ended before it took the screen (on a busy
# machine it can lose its first connection) is started again, and what it
# said is shown if it never comes up.
wm=""
window_manager_up() {
  window_manager_running && return 0
  if [ -z "$wm" ] || ! kill -0 "$wm" 2>/dev/null; then
    openbox >>"$work/openbox.log" 2>&1 &
    wm=$!
  fi
  return 1
}
patiently "the window manager" window_manager_up || { cat "$work/openbox.log" >&2; exit 1; }
"$station" >"$work/first.log" 2>&1 &
first=$!

window_named() { xdotool search --name "$1" 2>/dev/null | head -n 1 | grep .; }
wait_for_window() {
  patiently "a window named $1" window_named "$1" >/dev/null
  window_named "$1"
}

win=$(wait_for_window "^Dorvane Station$")
# The interface asks for kiosk lockdown as it starts and reads the enrolment
# right after; once station.json exists the window has taken its place.
for _ in $(seq 1 600); do
  [ -f "$XDG_CONFIG_HOME/app.dorvane.station/station.json" ] && break
  sleep 0.1
done
[ -f "$XDG_CONFIG_HOME/app.dorvane.station/station.json" ] || { echo "FAIL: the first window's interface did not start"; cat "$work/first.log"; exit 1; }
xmessage -name focusholder "focus holder" >/dev/null 2>&1 &
holder=$(wait_for_window "^focusholder$")
# On a busy machine the holder may not take the focus at the first ask.
activate_holder() { xdotool windowactivate --sync "$holder" 2>/dev/null || xdotool windowfocus --sync "$holder" 2>/dev/null; }
patiently "the focus holder to take the focus" activate_holder
holder_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$holder" ]; }
patiently "the focus holder to be active" holder_active
before_geometry=$(xdotool getwindowgeometry "$win")
before_focus=$(xdotool getwindowfocus)

# How fast the second start ends is measured and shown, not checked: a busy
# machine may take seconds. The time-out only catches a copy that would
# never end.
start=$(date +%s%N)
set +e
timeout 60 "$station" >"$work/second.log" 2>&1
code=$?
set -e
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
# Whatever the running copy did with the handed-over command line, it did
# on its main loop; give it a moment before looking at the window.
sleep 0.5

fail() { echo "FAIL: $*"; cat "$work/second.log"; exit 1; }
[ "$code" = 0 ] || fail "second start exited with $code"
kill -0 "$first" || fail "the first copy ended"
[ "$(xdotool getwindowgeometry "$win")" = "$before_geometry" ] || fail "the first window moved or changed size"
[ "$(xdotool getwindowfocus)" = "$before_focus" ] || fail "the focus moved"
[ "$(xdotool search --name '^Dorvane Station$' | wc -l)" = 1 ] || fail "a second window appeared"
echo "second start ended in ${elapsed_ms} ms; the first window is untouched"
