#!/usr/bin/env bash
# Everything that proves the station works: set-up, the layers of the
# imports, build, native tests, fuzz targets, interface tests, benchmarks'
# short runs, the back-office server's tests, end-to-end tests and the
# demo's own check. The README's test command.
#
# The tests make a build of their own (build-test/, its interface in
# ui/dist-test/) that pairs with the test server on 127.0.0.1:18787
# (TEST_BACKOFFICE_PORT), so they run beside a demo started by
# scripts/run-station.sh, which keeps build/ and 127.0.0.1:8787. Every other
# listener of the tests takes a free port.
#
# After the builds, the stages that share no port or folder run side by
# side; each stage's output is printed whole when it ends, and a table of
# the stages' times closes the run.
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
run_started=$(date +%s)
declare -a report=()
timed() {
  local name="$1"; shift
  local t0; t0=$(date +%s)
  "$@" || die "$name failed"
  report+=("$(printf '%-28s %5ss  passed' "$name" "$(( $(date +%s) - t0 ))")")
}

timed "set-up" bash scripts/setup-debian.sh
# The interface's and the test server's imports: no circle, none from a
# lower layer into a higher one (the README's layout table), no product
# module importing the test tree. Seconds, before anything is built.
timed "layers of the imports" node scripts/check-layers.mjs

TEST_BACKOFFICE_PORT="${TEST_BACKOFFICE_PORT:-18787}"
export BUILD_DIR="${BUILD_DIR:-build-test}"
export UI_DIST="${UI_DIST:-ui/dist-test}"
build_dir_abs="$(realpath -m "$BUILD_DIR")"
# The window's road test and the window benchmarks start the test server on
# the port this build pairs with; nothing else may hold it. Another run of
# these tests on the machine may: it marks the port (ui/test/build-port.ts),
# and this run's tests wait their turn for it.
held_by_tests() {
  local pid
  pid="$(cut -d' ' -f1 "${TMPDIR:-/tmp}/dorvane-build-port-holders/$1" 2>/dev/null)"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}
taken_by_another() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && ! held_by_tests "$1"; }
if taken_by_another "$TEST_BACKOFFICE_PORT"; then
  die "port $TEST_BACKOFFICE_PORT on 127.0.0.1 is taken, and the test build pairs with it: stop what listens there ('ss -ltnp'), or run with TEST_BACKOFFICE_PORT set to a free port"
fi
timed "build" env VITE_DEFAULT_SERVER_ORIGIN="http://127.0.0.1:$TEST_BACKOFFICE_PORT" bash scripts/build.sh
# The development host linked a second time, its release channel on
# loopback, for the update tests: only the two files that read the channel
# are compiled again.
timed "build of the update host" bash scripts/build-update-devhost.sh
export STATION_UPDATE_BUILD_DIR="$PWD/${UPDATE_BUILD_DIR:-build-update}"
# The update host's release server and code host are fixed in that build.
for port in $(node -e 'const b = require(process.argv[1]); console.log(b.releasePort, b.codePort)' "$STATION_UPDATE_BUILD_DIR/update-test.json"); do
  if taken_by_another "$port"; then
    die "port $port on 127.0.0.1 is taken, and the update tests' release server listens there: stop what listens there ('ss -ltnp')"
  fi
done

# Tests that show windows get a private X server; tests keep their files in
# private temporary folders.
export XDG_RUNTIME_DIR="$(mktemp -d)"
logs="$(mktemp -d)"
lanes=()
lane_names=()
cleanup() {
  for pid in "${lanes[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$XDG_RUNTIME_DIR" "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

cores="$(nproc)"
half=$(( cores > 3 ? cores / 2 : 2 ))
export STATION_BUILD_DIR="$build_dir_abs"

# One lane: its stages one after another, each timed into the lane's file.
lane_stage() {
  local lane="$1" name="$2"; shift 2
  local t0 status; t0=$(date +%s)
  echo "== $name" >>"$logs/$lane.log"
  if "$@" >>"$logs/$lane.log" 2>&1; then status=passed; else status=failed; fi
  printf '%-28s %5ss  %s\n' "$name" "$(( $(date +%s) - t0 ))" "$status" >>"$logs/$lane.times"
  [ "$status" = passed ]
}
native() { xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$cores"; }
interface() { (cd ui && npx vitest run --maxWorkers="$half" --minWorkers=1); }
backoffice() { (cd backoffice && npm run --silent test); }
end_to_end() { (cd ui && E2E_WORKERS="$half" npm run --silent e2e); }
start_lane() {
  local lane="$1"; shift
  : >"$logs/$lane.log"; : >"$logs/$lane.times"
  setsid bash -c "$*" &
  lanes+=($!)
  lane_names+=("$lane")
}
export -f lane_stage native interface backoffice end_to_end
export logs cores half

# The fuzz targets follow the native tests in their lane: each takes every
# core for a while, and the window tests beside them are kept from a
# machine loaded past what they are sized for.
if command -v clang++ >/dev/null 2>&1; then
  # The readers of outside input under libFuzzer, about 20 s each, side by side.
  start_lane native 'lane_stage native "native tests" native && lane_stage native "fuzz targets" bash scripts/fuzz.sh 20'
else
  start_lane native 'lane_stage native "native tests" native'
fi
[ -f ui/package.json ] && start_lane interface 'lane_stage interface "interface tests" interface'
# The benchmarks that open no window need no fixed port: their short runs
# follow the server's tests, beside the end-to-end tests.
[ -f backoffice/package.json ] && start_lane backoffice 'lane_stage backoffice "back-office server tests" backoffice &&
  lane_stage backoffice "benchmarks without a window" bash scripts/bench-smoke.sh "$STATION_BUILD_DIR" other'
# The stages that start the test server on the test build's own port run
# one after another: the end-to-end tests (the road in the station window
# among them), the window benchmarks and the demo's check.
start_lane road 'lane_stage road "end-to-end tests" end_to_end &&
  lane_stage road "window benchmarks" bash scripts/bench-smoke.sh "$STATION_BUILD_DIR" window &&
  lane_stage road "the demo starts and stops whole" bash tests/scripts/demo_stops_whole.sh'

failed=()
waiting=("${lanes[@]}")
while [ ${#waiting[@]} -gt 0 ]; do
  ended=""
  wait -n -p ended "${waiting[@]}" && status=0 || status=$?
  [ -n "$ended" ] || break
  for i in "${!lanes[@]}"; do
    [ "${lanes[$i]}" = "$ended" ] || continue
    lane="${lane_names[$i]}"
    cat "$logs/$lane.log"
    [ "$status" = 0 ] || failed+=("$lane")
    while IFS= read -r line; do report+=("$line"); done <"$logs/$lane.times"
  done
  left=()
  for pid in "${waiting[@]}"; do [ "$pid" = "$ended" ] || left+=("$pid"); done
  waiting=("${left[@]}")
done

# A failed lane's reason again, short, next to the table: the lanes' logs
# above run to tens of thousands of lines and a CI page may keep only the end.
failure_excerpt() {
  local plain; plain=$(sed 's/\x1b\[[0-9;]*m//g' "$1")
  if grep -Eq "Failed (Tests|Suites)" <<<"$plain"; then
    awk '/Failed (Tests|Suites)/ { keep = 1 } keep { print } /^ *Test Files/ { keep = 0 }' <<<"$plain" | head -n 60
  else
    tail -n 40 <<<"$plain"
  fi
}
for lane in "${failed[@]}"; do
  echo
  echo "== why the $lane lane failed (the end of its log above)"
  failure_excerpt "$logs/$lane.log"
done

echo
echo "== stages (wall time of the whole run: $(( $(date +%s) - run_started ))s)"
printf '%s\n' "${report[@]}"
passed_count=0; failed_count=0
for line in "${report[@]}"; do
  case "$line" in *failed) failed_count=$((failed_count + 1)) ;; *) passed_count=$((passed_count + 1)) ;; esac
done
echo "stages: $passed_count passed, $failed_count failed"
[ ${#failed[@]} -eq 0 ] || die "failed: ${failed[*]}"
