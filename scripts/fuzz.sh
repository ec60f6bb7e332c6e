#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs every target side by
# side for SECONDS each (default 20), starting from its seed files in
# tests/fuzz/seeds/<name>/. What a run finds beyond the seeds is kept in
# build-fuzz/corpus/<name>/, so a later run goes on from there; an input that
# breaks a target is written to build-fuzz/crashes/ and the script fails.
#   bash scripts/fuzz.sh [SECONDS]
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-20}"
FUZZ_DIR="${FUZZ_DIR:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTATION_FUZZ=ON -DSTATION_BUILD_SHELL=OFF -DSTATION_BUILD_TESTS=OFF >/dev/null
cmake --build "$FUZZ_DIR" -j "$(nproc)" --target fuzz_targets

mkdir -p "$FUZZ_DIR/crashes"
pids=() names=()
for seeds in tests/fuzz/seeds/*/; do
  name="$(basename "$seeds")"
  corpus="$FUZZ_DIR/corpus/$name"
  mkdir -p "$corpus"
  "$FUZZ_DIR/tests/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$FUZZ_DIR/crashes/$name-" -print_final_stats=0 "$corpus" "$seeds" \
    >"$FUZZ_DIR/fuzz_$name.out" 2>&1 &
  pids+=("$!") names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(ls "$FUZZ_DIR/corpus/${names[$i]}" | wc -l) inputs kept, no fault"
  else
    echo "fuzz ${names[$i]}: FAULT (see $FUZZ_DIR/fuzz_${names[$i]}.out and $FUZZ_DIR/crashes/)"
    tail -n 30 "$FUZZ_DIR/fuzz_${names[$i]}.out"
    failed=1
  fi
done
exit "$failed"
