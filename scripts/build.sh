#!/usr/bin/env bash
# Builds the interface (when present) and the native program into build/,
# redoing only what changed: the interface is built again only when its
# sources, lock file or build settings differ from the last build's (a stamp
# in ui/dist holds their hash), and the native build is incremental (CMake
# configures once; Ninja rebuilds what changed, and packs the interface
# again only when ui/dist changed). BUILD_FORCE_UI=1 builds the interface
# regardless.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"

ui_inputs_hash() {
  {
    find ui/src ui/index.html ui/package.json ui/package-lock.json ui/tsconfig.json ui/vite.config.ts \
      -type f ! -name '*.test.ts' ! -name '*.test.tsx' -print0 | sort -z | xargs -0 sha256sum
    # The build settings the interface reads.
    env | grep -E '^VITE_' | sort || true
  } | sha256sum | cut -d' ' -f1
}

if [ -f ui/package.json ]; then
  want="$(ui_inputs_hash)"
  stamp=ui/node_modules/.dorvane-ui-build
  if [ "${BUILD_FORCE_UI:-0}" = 1 ] || [ ! -f ui/dist/index.html ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd ui && npm run --silent build)
    printf '%s\n' "$want" > "$stamp"
  else
    echo "build: the interface is up to date"
  fi
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}"
