#!/usr/bin/env bash
# Types codes into the demo's pseudo-terminal scanner, one line each, as a
# serial scanner sends them (CR LF after each):
#   bash scripts/scan.sh TEXT...          each TEXT as one scan
#   bash scripts/scan.sh --codes N        N new marking codes of the demo
#                                         shift's product (kefir)
# GS separators are written as the character itself. DEMO_DIR names the
# demo folder of the run command (default .demo).
set -euo pipefail
cd "$(dirname "$0")/.."
DEMO_DIR="${DEMO_DIR:-.demo}"
input="$DEMO_DIR/scanner-input"
if [ ! -p "$input" ]; then
  echo "scan: no demo scanner at $input; start the station with scripts/run-station.sh" >&2
  exit 1
fi
# The demo product's GTIN-14 (Kefir 1% 900 g).
GTIN="04601234567893"
GS=$'\x1d'

send() { printf '%s\r\n' "$1" > "$input"; }

if [ "${1:-}" = "--codes" ]; then
  count="${2:-}"
  if ! [[ "$count" =~ ^[0-9]{1,4}$ ]] || [ "$count" -lt 1 ]; then
    echo "scan: --codes takes a number from 1 to 9999" >&2
    exit 2
  fi
  for _ in $(seq "$count"); do
    serial="$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9' | head -c 13)"
    send "01${GTIN}21${serial}${GS}91EE10${GS}92demo+tail="
    echo "scan: 01${GTIN}21${serial}"
  done
  exit 0
fi
if [ $# -eq 0 ]; then
  echo "usage: bash scripts/scan.sh TEXT... | --codes N" >&2
  exit 2
fi
for text in "$@"; do
  send "$text"
done
