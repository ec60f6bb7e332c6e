#!/usr/bin/env bash
# Runs every benchmark command of docs/performance.md as written, briefly (a
# few rounds each), so that none of them stops working unnoticed. A
# benchmark file that page does not list fails the check too, and so does a
# benchmark command written in the README or another page of docs/ but not
# on docs/performance.md (it would never run here).
#
#   bash scripts/bench-smoke.sh [build-dir] [all|window|other]
#
# "window" runs only the benchmarks that open the station window (their
# file names say "window"; they start the test server on the build's own
# port), "other" the rest, so that the test command can run the two sets in
# different lanes. The page check runs with either.
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
BUILD_DIR="$(cd "${1:-${BUILD_DIR:-build}}" && pwd)"
SELECT="${2:-all}"
case "$SELECT" in all|window|other) ;; *) die "the selection is all, window or other, not '$SELECT'" ;; esac

PAGE=docs/performance.md
BENCH_COMMAND='^    cd ui && .*vite-node test/bench/[a-z-]+\.ts'
mapfile -t commands < <(grep -E "$BENCH_COMMAND" "$PAGE" | sed -e 's/^    //')
if [ "${#commands[@]}" -eq 0 ]; then
  echo "bench-smoke: $PAGE lists no benchmark command" >&2
  exit 1
fi

# Whether a command of the page contains (or, with -x, is) the text.
listed() {
  local exact=0 c
  if [ "$1" = -x ]; then exact=1; shift; fi
  for c in "${commands[@]}"; do
    if [ "$exact" = 1 ]; then [ "$c" = "$1" ] && return 0; else [[ "$c" == *"$1"* ]] && return 0; fi
  done
  return 1
}

status=0
for file in ui/test/bench/*.ts; do
  name="test/bench/$(basename "$file")"
  if ! listed "$name"; then
    echo "bench-smoke: $name is not in $PAGE" >&2
    status=1
  fi
done
while IFS= read -r line; do
  if ! listed -x "${line#*:    }"; then
    echo "bench-smoke: ${line%%:*} has a benchmark command that $PAGE lacks: ${line#*:    }" >&2
    status=1
  fi
done < <(grep -HE "$BENCH_COMMAND" README.md docs/*.md | grep -v "^$PAGE:")

# Few rounds, small data: enough to prove each one starts and finishes.
export BENCH_SHORT=1 BENCH_ROUNDS=2 BENCH_EXISTING=200 BENCH_BURST=20 BENCH_SCANS=60 BENCH_SAMPLE_EVERY=30
selected() {
  case "$SELECT" in
    all) return 0 ;;
    window) [[ "$1" =~ test/bench/[a-z-]*window[a-z-]*\.ts ]] ;;
    other) ! [[ "$1" =~ test/bench/[a-z-]*window[a-z-]*\.ts ]] ;;
  esac
}
for command in "${commands[@]}"; do
  selected "$command" || continue
  t0=$(date +%s)
  echo "-- $command"
  run="${command//STATION_BUILD_DIR=..\/build/STATION_BUILD_DIR=$BUILD_DIR}"
  if ! bash -c "$run" >/dev/null; then
    echo "bench-smoke: failed: $command" >&2
    status=1
  fi
  echo "   ($(( $(date +%s) - t0 )) s)"
done
exit "$status"
