#!/usr/bin/env bash
# Sets up, builds and starts the station with its embedded default: the
# bundled back-office test server on loopback. Without a display the window
# opens on a private X server (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
BUILD_DIR="${BUILD_DIR:-build}"
BACKOFFICE_PORT="${BACKOFFICE_PORT:-8787}"
# The interface's default server is a build setting: this build pairs with
# the bundled test server.
VITE_DEFAULT_SERVER_ORIGIN="http://127.0.0.1:$BACKOFFICE_PORT" bash scripts/build.sh

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
if [ -f backoffice/package.json ]; then
  (cd backoffice && BACKOFFICE_PORT="$BACKOFFICE_PORT" npm run --silent start) &
  pids+=($!)
  echo "back-office test server: http://127.0.0.1:$BACKOFFICE_PORT"
fi

if [ -n "${DISPLAY:-}" ]; then
  "$BUILD_DIR/src/dorvane-station"
else
  echo "no display: the station window runs under Xvfb"
  xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD_DIR/src/dorvane-station"
fi
