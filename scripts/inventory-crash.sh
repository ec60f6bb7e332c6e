#!/usr/bin/env bash
# The inventory crash run at full size with many kills (not run by CI):
# the check inventory of 3,000 codes joined by its task barcode, 60 boxes,
# 800 loose codes, 20 unknown codes and 50 repeats scanned from a
# pseudo-terminal, and the development host killed (kill -9) at
# INVENTORY_CRASH_KILLS random moments (default 50), the first while a scan
# is in flight, with two operators taking turns at the restarts. After each
# restart the check screen comes back and the last codes are scanned again.
# Then the upper-case repack inventory is joined with a kill between the
# join's floor-task pointer and its SSCC block, and 5 boxes are filled, each
# after the first cut by a kill. At the end the test server must hold every
# intended code claimed once, every event the station committed once with
# its operator, the outbox must be empty and leaving must succeed.
#   bash scripts/inventory-crash.sh            50 kills
#   INVENTORY_CRASH_KILLS=10 bash scripts/inventory-crash.sh
# Builds the test build first (its port pairing included).
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
export BUILD_DIR="${BUILD_DIR:-build-test}" UI_DIST="${UI_DIST:-ui/dist-test}"
TEST_BACKOFFICE_PORT="${TEST_BACKOFFICE_PORT:-18787}"
env VITE_DEFAULT_SERVER_ORIGIN="http://127.0.0.1:$TEST_BACKOFFICE_PORT" bash scripts/build.sh
export STATION_BUILD_DIR="$PWD/$BUILD_DIR"
export INVENTORY_CRASH_KILLS="${INVENTORY_CRASH_KILLS:-50}" INVENTORY_CRASH_SCALE=full
cd ui && npx vitest run --config vitest.e2e.config.ts e2e/inventoryCrash.e2e.ts
