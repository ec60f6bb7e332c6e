#!/usr/bin/env bash
# Everything that proves the station works: set-up, build, native tests,
# interface tests and end-to-end tests. The README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
# The same build as the run command's: its interface pairs with the bundled
# test server on loopback, which the whole-road test in the station window
# starts on that address. Nothing else may listen there during the tests.
VITE_DEFAULT_SERVER_ORIGIN="http://127.0.0.1:${BACKOFFICE_PORT:-8787}" bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
# The development host a second time, its release channel on loopback, for
# the update tests (the devhost target alone).
bash scripts/build-update-devhost.sh
export STATION_UPDATE_BUILD_DIR="$PWD/${UPDATE_BUILD_DIR:-build-update}"

# Tests that show windows get a private X server; tests keep their files in
# private temporary folders.
export XDG_RUNTIME_DIR="$(mktemp -d)"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

echo "== native tests"
xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

# The readers of outside input under libFuzzer, about 20 s each, side by side.
if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz targets"
  bash scripts/fuzz.sh 20
fi

if [ -f ui/package.json ]; then
  echo "== interface tests"
  (cd ui && STATION_BUILD_DIR="$PWD/../$BUILD_DIR" npm run --silent test)
fi
if [ -f ui/package.json ]; then
  echo "== benchmarks, a short run each"
  bash scripts/bench-smoke.sh "$BUILD_DIR"
fi
if [ -f backoffice/package.json ]; then
  echo "== back-office test server tests"
  (cd backoffice && npm run --silent test)
fi
if [ -f ui/playwright.config.ts ]; then
  echo "== end-to-end tests"
  (cd ui && STATION_BUILD_DIR="$PWD/../$BUILD_DIR" npm run --silent e2e)
fi
