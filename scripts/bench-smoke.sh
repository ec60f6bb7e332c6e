#!/usr/bin/env bash
# Runs every benchmark command of the README as written, briefly (a few
# rounds each), so that none of them stops working unnoticed. A benchmark
# file the README does not list fails the check too.
#
#   bash scripts/bench-smoke.sh [build-dir]
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
BUILD_DIR="$(cd "${1:-${BUILD_DIR:-build}}" && pwd)"

mapfile -t commands < <(grep -E '^    cd ui && .*vite-node test/bench/[a-z-]+\.ts' README.md | sed -e 's/^    //')
if [ "${#commands[@]}" -eq 0 ]; then
  echo "bench-smoke: the README lists no benchmark command" >&2
  exit 1
fi

status=0
for file in ui/test/bench/*.ts; do
  name="test/bench/$(basename "$file")"
  if ! printf '%s\n' "${commands[@]}" | grep -qF "$name"; then
    echo "bench-smoke: $name is not in the README" >&2
    status=1
  fi
done

# Few rounds, small data: enough to prove each one starts and finishes.
export BENCH_SHORT=1 BENCH_ROUNDS=2 BENCH_EXISTING=200 BENCH_BURST=50 BENCH_SCANS=200 BENCH_SAMPLE_EVERY=100
for command in "${commands[@]}"; do
  echo "-- $command"
  run="${command//STATION_BUILD_DIR=..\/build/STATION_BUILD_DIR=$BUILD_DIR}"
  if ! bash -c "$run" >/dev/null; then
    echo "bench-smoke: failed: $command" >&2
    status=1
  fi
done
exit "$status"
