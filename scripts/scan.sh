#!/usr/bin/env bash
# Types codes into the demo's pseudo-terminal scanner, one line each, as a
# serial scanner sends them (CR LF after each):
#   bash scripts/scan.sh TEXT...          each TEXT as one scan
#   bash scripts/scan.sh --codes N        N new marking codes of the demo
#                                         shift's product (kefir)
#   bash scripts/scan.sh --inventory NUMBER N|box|again
#                                         an inventory's own codes and old
#                                         boxes, as the test server's
#                                         snapshot holds them (N codes, the
#                                         next old box, the last scan again)
#   bash scripts/scan.sh --label FILE     the code a label the demo printer
#                                         kept carries, read off its picture
#                                         (a Data Matrix first), as scanning
#                                         the printed label sends it
# GS separators are written as the character itself. DEMO_DIR names the
# demo folder of the run command (default .demo).
source "$(dirname "$0")/lib/steps.sh"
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

# The pipe is opened once for all the lines: a reader sees one writer.
exec 3>"$input"
send() { printf '%s\r\n' "$1" >&3; }

# N characters drawn from ALPHABET with the kernel's random numbers: every
# code of a line carries a serial of the full length, as the printer of the
# marking codes makes them.
ALNUM="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
BASE64="${ALNUM}+/"
random_text() {
  local n="$1" alphabet="$2" out="" i
  for ((i = 0; i < n; i++)); do out+="${alphabet:SRANDOM % ${#alphabet}:1}"; done
  printf '%s' "$out"
}

if [ "${1:-}" = "--codes" ]; then
  count="${2:-}"
  if ! [[ "$count" =~ ^[0-9]{1,4}$ ]] || [ "$count" -lt 1 ]; then
    die "--codes takes a number from 1 to 9999"
  fi
  for _ in $(seq "$count"); do
    # A 13-character serial, the verification key (AI 91, 4 characters) and
    # the crypto code (AI 92, 44 characters).
    serial="$(random_text 13 "$ALNUM")"
    send "01${GTIN}21${serial}${GS}91$(random_text 4 "$ALNUM")${GS}92$(random_text 44 "$BASE64")"
    echo "scan: 01${GTIN}21${serial}"
  done
  exit 0
fi
if [ "${1:-}" = "--inventory" ]; then
  [ $# -eq 3 ] || die "--inventory takes an inventory number and N, box or again"
  # The list is read whole before anything is typed: a refusal types nothing.
  scans="$(node scripts/demo/inventory-scans.mjs "$DEMO_DIR" "$2" "$3")" || exit 1
  while IFS= read -r text; do
    send "$text"
    echo "scan: ${text%%$GS*}"
  done <<<"$scans"
  exit 0
fi
if [ "${1:-}" = "--label" ]; then
  [ $# -eq 2 ] || die "--label takes one label file"
  read="$(backoffice/node_modules/.bin/tsx scripts/demo/read-label.mts "$2")" || exit 1
  text="$(head -n 1 <<<"$read")"
  send "$text"
  echo "scan: ${text//$GS/<GS>}"
  exit 0
fi
if [ $# -eq 0 ]; then
  echo "usage: bash scripts/scan.sh TEXT... | --codes N | --inventory NUMBER N|box|again | --label FILE" >&2
  exit 2
fi
for text in "$@"; do
  send "$text"
done
