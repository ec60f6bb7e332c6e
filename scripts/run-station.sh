#!/usr/bin/env bash
# Sets up, builds and starts the station as a demo: the bundled back-office
# test server on loopback with a seeded line and shifts (an aggregation
# shift with pallets among them), a TCP label printer that keeps what it
# receives as files, and a serial scanner played by a socat pseudo-terminal
# that scripts/scan.sh types codes into. Set-up and build redo only what
# changed, so a second start takes seconds. Without a display the window
# opens on a private X server (Xvfb).
#
# The station runs on a demo profile in $DEMO_DIR (default .demo), new at
# every start, since the test server forgets its paired stations when it
# stops; DEMO_KEEP_PROFILE=1 keeps the profile of the last start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
BUILD_DIR="${BUILD_DIR:-build}"
BACKOFFICE_PORT="${BACKOFFICE_PORT:-8787}"
PRINTER_PORT="${DEMO_PRINTER_PORT:-9100}"
DEMO_DIR="$(realpath -m "${DEMO_DIR:-.demo}")"
# The folder's name goes into the stored settings (JSON in an SQL text):
# plain path characters only.
if ! [[ "$DEMO_DIR" =~ ^[A-Za-z0-9._/-]+$ ]]; then
  echo "run-station: DEMO_DIR may hold only letters, digits and . _ / -" >&2
  exit 2
fi
# The interface's default server is a build setting: this build pairs with
# the bundled test server (the test command builds the same way).
VITE_DEFAULT_SERVER_ORIGIN="http://127.0.0.1:$BACKOFFICE_PORT" bash scripts/build.sh

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

config_home="$DEMO_DIR/config"
profile="$config_home/app.dorvane.station"
if [ "${DEMO_KEEP_PROFILE:-0}" != 1 ]; then rm -rf "$config_home"; fi
mkdir -p "$DEMO_DIR/labels"
install -d -m 700 "$config_home" "$profile"

# The printer: every job lands in $DEMO_DIR/labels as label-NNNN.prn.
node scripts/demo/printer.mjs "$DEMO_DIR/labels" "$PRINTER_PORT" &
pids+=($!)

# The scanner: socat plays a serial scanner on the pseudo-terminal
# $DEMO_DIR/scanner; what is written into the pipe scanner-input comes out
# of it. This shell keeps the pipe open, so a finished writer does not end
# socat.
rm -f "$DEMO_DIR/scanner-input" "$DEMO_DIR/scanner"
mkfifo -m 600 "$DEMO_DIR/scanner-input"
socat -u "PIPE:$DEMO_DIR/scanner-input" "PTY,link=$DEMO_DIR/scanner,rawer" &
pids+=($!)
exec 3<>"$DEMO_DIR/scanner-input"

# The workstation's hardware settings, as the set-up screen stores them,
# unless the profile has some already: the demo scanner, and the demo
# printer for box and pallet labels, its labels verified by a scan.
hardware=$(printf '{"scanners":[{"port":"%s","baud":9600}],"printer":null,"printerLanguage":"zpl","printerDpi":203,"verifyPrintedLabel":true,"printerRouting":{"printers":[{"id":"demo-printer","name":"Demo printer","target":{"kind":"tcp","host":"127.0.0.1","port":%d},"language":"zpl","dpi":203}],"assignments":{"box":"demo-printer","duplicate":null,"pallet":"demo-printer"}}}' \
  "$DEMO_DIR/scanner" "$PRINTER_PORT")
sqlite3 "$profile/station-mirror.db" \
  "CREATE TABLE IF NOT EXISTS station_meta (key TEXT PRIMARY KEY, value TEXT);" \
  "INSERT OR IGNORE INTO station_meta (key, value) VALUES ('hardware_config', '$hardware');"
chmod 600 "$profile/station-mirror.db"

if [ -f backoffice/package.json ]; then
  (cd backoffice && exec env BACKOFFICE_PORT="$BACKOFFICE_PORT" npx tsx src/main.ts) &
  pids+=($!)
  echo "back-office test server: http://127.0.0.1:$BACKOFFICE_PORT"
fi
echo "demo scanner: $DEMO_DIR/scanner (type codes with: bash scripts/scan.sh --codes 12)"

export XDG_CONFIG_HOME="$config_home"
if [ -n "${DISPLAY:-}" ]; then
  "$BUILD_DIR/src/dorvane-station"
else
  echo "no display: the station window runs under Xvfb"
  xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD_DIR/src/dorvane-station"
fi
