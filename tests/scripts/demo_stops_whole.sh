#!/usr/bin/env bash
# The demo command as a person uses it: it starts, prints the pairing code,
# and when the station ends (its window closed, or the program gone) or
# Ctrl+C is pressed, nothing it started is left running or listening; a
# second start works at once. A server that dies mid-run is reported.
# scan.sh types codes of the full form. And the demo's own settings carry
# a printing shift and an inventory check through its window.
#
# Runs on the test build (BUILD_DIR, UI_DIST and the port it pairs with,
# as scripts/test-all.sh sets them), so nothing is rebuilt.
set -uo pipefail
repo="$(realpath "$(dirname "$0")/../..")"
cd "$repo"
export BUILD_DIR="${BUILD_DIR:-build-test}" UI_DIST="${UI_DIST:-ui/dist-test}"
export BACKOFFICE_PORT="${TEST_BACKOFFICE_PORT:-18787}"
work="$(mktemp -d)"
export DEMO_DIR="$work/demo"
unset DISPLAY
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export DEMO_PRINTER_PORT="$(free_port)"

# Every process that runs with this demo's folder in its environment or
# command line: the station, the server, the printer, the scanner.
demo_processes() {
  local files pid
  files="$( { grep -lsxzF -e "DEMO_DIR=$DEMO_DIR" -e "XDG_CONFIG_HOME=$DEMO_DIR/config" /proc/[0-9]*/environ
             grep -lszF -e "$DEMO_DIR" /proc/[0-9]*/cmdline; } | cut -d/ -f3 | sort -u)"
  for pid in $files; do
    [ "$pid" = $$ ] && continue
    [ -e "/proc/$pid" ] || continue
    echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-120)"
  done
}
station_pid() {
  local pid
  for pid in $(pgrep -f "src/dorvane-station" 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "XDG_CONFIG_HOME=$DEMO_DIR/config" && { echo "$pid"; return 0; }
  done
  return 1
}
# The server's processes (npx, tsx and node): killing them all is the
# server dying.
server_pids() {
  local pid
  for pid in $(pgrep -f "src/main.ts" 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "DEMO_DIR=$DEMO_DIR" && echo "$pid"
  done
}
# Looks again every tenth of a second until "$@" holds; the bound only
# names what never happened on a machine however busy.
patiently() {
  local what="$1"; shift
  local end=$(( $(date +%s) + 180 ))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || { fail "gave up waiting for $what"; return 1; }
    sleep 0.1
  done
}
# The demo's server takes the test build's port, which the window tests of
# another run on this machine may hold: the port is taken the way they
# take it (a mark file made exclusively, ui/test/build-port.ts), waiting
# while a living holder has it, and given back at the end.
holders="${TMPDIR:-/tmp}/dorvane-build-port-holders"
mark="$holders/$BACKOFFICE_PORT"
port_token=""
take_port() {
  local token="demo-$$-$RANDOM" give_up=$(( $(date +%s) + 240 )) holder
  mkdir -p "$holders"
  while :; do
    if (set -o noclobber; echo "$$ $token" >"$mark") 2>/dev/null; then port_token="$token"; return 0; fi
    holder="$(cut -d' ' -f1 "$mark" 2>/dev/null)"
    if [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null; then rm -f "$mark"; continue; fi
    if [ "$(date +%s)" -ge "$give_up" ]; then
      echo "waited 240 s for the test build's port $BACKOFFICE_PORT: process ${holder:-?} still holds it" >&2
      return 1
    fi
    sleep 0.2
  done
}
give_port_back() {
  [ -n "$port_token" ] && [ "$(cut -d' ' -f2 "$mark" 2>/dev/null)" = "$port_token" ] && rm -f "$mark"
  return 0
}
cleanup() {
  [ -n "${demo:-}" ] && kill -INT "$demo" 2>/dev/null
  wait 2>/dev/null
  for pid in $(demo_processes | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null; done
  give_port_back
  rm -rf "$work"
}
trap cleanup EXIT
take_port || exit 1

start_demo() {
  local log="$1"
  # Started as a person would from a terminal, with no display of its own.
  # (A command started with & from a script ignores SIGINT; a terminal's
  # foreground command does not, so the default is put back.)
  env --default-signal=INT bash scripts/run-station.sh >"$log" 2>&1 &
  demo=$!
  patiently "the pairing code in $log" grep -q "^pairing code: [0-9]\{8\}$" "$log" || { cat "$log"; return 1; }
  patiently "the station" station_pid >/dev/null || { cat "$log"; return 1; }
  patiently "the printer to listen" listening "$DEMO_PRINTER_PORT" || return 1
  patiently "the scanner" test -e "$DEMO_DIR/scanner" || return 1
}
nothing_left() {
  local what="$1"
  local left; left="$(demo_processes)"
  [ -z "$left" ] || fail "$what left running: $left"
  listening "$BACKOFFICE_PORT" && fail "$what: something still listens on the server's port $BACKOFFICE_PORT"
  listening "$DEMO_PRINTER_PORT" && fail "$what: something still listens on the printer's port $DEMO_PRINTER_PORT"
}
ended() { ! kill -0 "$demo" 2>/dev/null; }

if listening "$BACKOFFICE_PORT"; then
  echo "demo check: port $BACKOFFICE_PORT is taken; it needs it for the test build's server" >&2
  exit 1
fi

# 1. The station ends: the demo ends with it, whole.
start_demo "$work/first.log" || exit 1
kill -TERM "$(station_pid)"
patiently "the demo to end after the station" ended
wait "$demo" 2>/dev/null
nothing_left "the station's end"

# 2. A second start works at once, and a server that dies is reported.
start_demo "$work/second.log" || exit 1
kill -KILL $(server_pids)
patiently "the report of the stopped server" grep -q "the back-office test server stopped" "$work/second.log" || cat "$work/second.log"
kill -0 "$demo" 2>/dev/null || fail "the demo ended when only its server stopped"
# 3. Ctrl+C in the terminal ends everything.
kill -INT "$demo"
patiently "the demo to end on Ctrl+C" ended
wait "$demo" 2>/dev/null
demo=""
nothing_left "Ctrl+C"

# Without the demo, scan.sh says so instead of waiting for a reader.
timeout 60 bash scripts/scan.sh 123 >/dev/null 2>"$work/scan-after.err"
grep -q "no demo scanner" "$work/scan-after.err" || fail "scan.sh after the demo ended did not say the scanner is gone: $(cat "$work/scan-after.err")"

# 4. scan.sh --codes: every code has a 13-character serial and both parts
# of its crypto tail.
mkdir -p "$work/scan"
mkfifo "$work/scan/scanner-input"
cat "$work/scan/scanner-input" >"$work/scan/typed" &
reader=$!
DEMO_DIR="$work/scan" bash scripts/scan.sh --codes 300 >/dev/null || fail "scan.sh --codes failed"
wait "$reader"
lines=$(wc -l <"$work/scan/typed")
[ "$lines" = 300 ] || fail "scan.sh typed $lines lines for 300 codes"
bad=$(LC_ALL=C grep -cvE $'^010460123456789321[A-Za-z0-9]{13}\x1d91[A-Za-z0-9]{4}\x1d92[A-Za-z0-9+/]{44}\r$' "$work/scan/typed" | sed 's/^0$//')
[ -z "$bad" ] || fail "scan.sh typed $bad codes of another form: $(LC_ALL=C grep -vE $'^0104601234567893' "$work/scan/typed" | head -n 3)"

# 5. The demo's tasks in its window, through WebKitWebDriver: the printing
# shift prints and verifies a label with the demo's own settings, and one
# of the check inventory's codes typed by scan.sh --inventory reaches the
# server (tests/scripts/demo_tasks.mts). The demo still stops whole after.
export DEMO_WEBDRIVER_PORT="$(free_port)"
env --default-signal=INT bash scripts/run-station.sh >"$work/tasks.log" 2>&1 &
demo=$!
if patiently "the pairing code in $work/tasks.log" grep -qs "^pairing code: [0-9]\{8\}$" "$work/tasks.log" &&
   patiently "the demo's WebDriver" listening "$DEMO_WEBDRIVER_PORT" &&
   patiently "the printer to listen" listening "$DEMO_PRINTER_PORT" &&
   patiently "the scanner" test -e "$DEMO_DIR/scanner"; then
  # The scheduler needs root; as another user the demo says it started none.
  if [ "$(id -u)" = 0 ]; then
    grep -q "^demo print spooler: CUPS on 127.0.0.1:[0-9]*, queue demo-label" "$work/tasks.log" ||
      fail "the demo started no print spooler: $(grep -i spooler "$work/tasks.log")"
  fi
  cups="$(sed -n 's/^demo print spooler: CUPS on \(127.0.0.1:[0-9]*\),.*/\1/p' "$work/tasks.log")"
  [ -z "$cups" ] || lpstat -h "$cups" -v 2>&1 | grep -q "demo-label: socket://127.0.0.1:$DEMO_PRINTER_PORT" ||
    fail "the demo's spooler has no queue to the demo printer: $(lpstat -h "$cups" -v 2>&1)"
  backoffice/node_modules/.bin/tsx tests/scripts/demo_tasks.mts "$work/tasks.log" || { fail "the demo's tasks"; cat "$work/tasks.log"; }
else
  cat "$work/tasks.log"
fi
kill -INT "$demo"
patiently "the demo to end on Ctrl+C" ended
wait "$demo" 2>/dev/null
demo=""
nothing_left "Ctrl+C after the tasks"

if [ "$failures" -gt 0 ]; then echo "demo check: $failures checks failed" >&2; exit 1; fi
echo "demo check: the demo starts, reports a stopped server, stops whole, and runs a printing shift and an inventory check"
