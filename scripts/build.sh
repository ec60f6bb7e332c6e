#!/usr/bin/env bash
# Builds the interface (when present) and the native program into
# $BUILD_DIR (default build/), redoing only what changed: the interface is
# built again only when its sources, lock file or build settings differ
# from the last build's (a stamp beside node_modules holds their hash), and
# the native build is incremental (CMake configures once; Ninja rebuilds
# what changed, and packs the interface again only when its folder
# changed). BUILD_FORCE_UI=1 builds the interface regardless.
#
# UI_DIST (default ui/dist) is the folder the interface is built into and
# packed from: two builds with different settings (the demo's and the
# tests', which pair with different ports) keep a folder each.
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
UI_DIST="$(realpath -m "${UI_DIST:-ui/dist}")"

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
  stamp="ui/node_modules/.dorvane-ui-build-$(basename "$UI_DIST")"
  if [ "${BUILD_FORCE_UI:-0}" = 1 ] || [ ! -f "$UI_DIST/index.html" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "build: the interface, into ${UI_DIST#"$PWD"/}"
    (cd ui && npm run --silent build -- --outDir "$UI_DIST") || die "the interface did not build"
    printf '%s\n' "$want" > "$stamp"
  else
    echo "build: the interface is up to date"
  fi
fi
configured_dist="$(sed -n 's/^STATION_UI_DIST:PATH=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ "$configured_dist" != "$UI_DIST" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATION_UI_DIST="$UI_DIST" >/dev/null ||
    die "CMake could not configure $BUILD_DIR"
fi
cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}" || die "the native build failed"
