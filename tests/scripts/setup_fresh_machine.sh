#!/usr/bin/env bash
# The set-up script on a simulated fresh Debian machine: dpkg-query, apt-get,
# sudo, id, npm and node are small stubs on a PATH that holds nothing else
# but a few basic tools, so what the script asks of the machine is recorded
# and nothing is installed for real.
# Usage: setup_fresh_machine.sh [path to the repository]
set -uo pipefail
repo="$(realpath "${1:-$(dirname "$0")/../..}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The few tools the script may use beside the stubs.
tools="$work/tools"
mkdir -p "$tools"
for t in bash sed tr cat cp sha256sum cut dirname basename env mkdir rm; do
  ln -s "$(command -v "$t")" "$tools/$t"
done

make_stubs() {
  local stubs="$1"
  mkdir -p "$stubs"
  # Debian's dpkg-query: lists what it knows, reports unknown names on
  # stderr, and exits 1 when any name was unknown.
  cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/bash
unknown=0
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  if [[ " $FAKE_UNKNOWN " == *" $p "* ]]; then echo "dpkg-query: no packages found matching $p" >&2; unknown=1
  elif [[ " $FAKE_REMOVED " == *" $p "* ]]; then echo "$p:deinstall ok config-files"
  else echo "$p:install ok installed"; fi
done
exit $unknown
STUB
  cat >"$stubs/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $*" >>"$FAKE_LOG"
if [ "$1" = install ]; then
  [ "${FAKE_APT_FAIL:-}" = install ] && { echo "E: Unable to locate package" >&2; exit 100; }
  # Installing nodejs brings node onto the machine.
  [[ " $* " == *" nodejs "* ]] && cp "$FAKE_NODE" "$(dirname "$0")/node"
fi
exit 0
STUB
  cat >"$stubs/sudo" <<'STUB'
#!/bin/bash
echo "sudo $1" >>"$FAKE_LOG"
exec "$@"
STUB
  cat >"$stubs/id" <<'STUB'
#!/bin/bash
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exit 1
STUB
  cat >"$stubs/npm" <<'STUB'
#!/bin/bash
echo "npm $1 in $(basename "$PWD")" >>"$FAKE_LOG"
[ "${FAKE_NPM_FAIL:-}" = 1 ] && exit 1
mkdir -p node_modules
STUB
  for s in dpkg-query apt-get sudo id npm; do chmod +x "$stubs/$s"; done
}
cat >"$work/node" <<'STUB'
#!/bin/bash
[ "$1" = --version ] && echo v20.0.0
STUB
chmod +x "$work/node"

# A fresh copy of the repository's set-up for each case, with lock files.
run_case() {
  local name="$1"; shift
  local dir="$work/$name"
  mkdir -p "$dir/repo/scripts/lib" "$dir/repo/ui" "$dir/repo/backoffice"
  cp "$repo/scripts/setup-debian.sh" "$dir/repo/scripts/"
  [ -d "$repo/scripts/lib" ] && cp "$repo/scripts/lib/"* "$dir/repo/scripts/lib/"
  echo '{"lockfileVersion":3}' >"$dir/repo/ui/package-lock.json"
  echo '{"lockfileVersion":3,"name":"bo"}' >"$dir/repo/backoffice/package-lock.json"
  make_stubs "$dir/stubs"
  [ "${WITH_NODE:-1}" = 1 ] && cp "$work/node" "$dir/stubs/node"
  : >"$dir/log"
  (
    cd "$dir"
    env -i PATH="$dir/stubs:$tools" HOME="$dir" FAKE_LOG="$dir/log" FAKE_NODE="$work/node" \
      FAKE_UNKNOWN="${UNKNOWN:-}" FAKE_REMOVED="${REMOVED:-}" FAKE_UID="${AS_UID:-0}" \
      FAKE_APT_FAIL="${APT_FAIL:-}" FAKE_NPM_FAIL="${NPM_FAIL:-}" \
      bash "$dir/repo/scripts/setup-debian.sh" >"$dir/out" 2>"$dir/err"
  )
  echo $? >"$dir/status"
  CASE="$dir"
}
status() { cat "$CASE/status"; }
apt_install_list() { sed -n 's/^apt-get install .*--no-install-recommends //p' "$CASE/log" | tr ' ' '\n' | sort | tr '\n' ' '; }
sorted() { printf '%s\n' "$@" | sort | tr '\n' ' '; }
show() { echo "--- $1: exit $(status); stdout:"; cat "$CASE/out"; echo "--- stderr:"; cat "$CASE/err"; echo "--- asked of the machine:"; cat "$CASE/log"; }

# 1. Some packages never installed here, one removed: apt-get updates, then
# installs exactly those; the npm packages follow for both folders.
UNKNOWN="libwebkit2gtk-4.1-dev socat webkit2gtk-driver" REMOVED="xvfb" run_case missing
if [ "$(status)" != 0 ]; then fail "with packages missing the set-up ended with $(status)"; show missing; fi
[ "$(head -n 1 "$CASE/log")" = "apt-get update -q" ] || { fail "apt-get update was not asked first"; show missing; }
[ "$(apt_install_list)" = "$(sorted libwebkit2gtk-4.1-dev socat webkit2gtk-driver xvfb)" ] ||
  { fail "apt-get was asked to install [$(apt_install_list)]"; show missing; }
grep -q "^npm ci in ui$" "$CASE/log" && grep -q "^npm ci in backoffice$" "$CASE/log" || { fail "npm ci did not run in both folders"; show missing; }
grep -q "socat" "$CASE/out" || fail "the set-up did not say what it installs"
[ -f "$CASE/repo/ui/node_modules/.dorvane-npm-ci" ] || fail "the npm step left no stamp"

# 2. Everything present, npm packages installed before: nothing is asked.
UNKNOWN="" run_case complete
mkdir -p "$CASE/repo/ui/node_modules" "$CASE/repo/backoffice/node_modules"
for d in ui backoffice; do
  printf '%s node v20.0.0\n' "$(sha256sum <"$CASE/repo/$d/package-lock.json" | cut -d' ' -f1)" >"$CASE/repo/$d/node_modules/.dorvane-npm-ci"
done
: >"$CASE/log"
(cd "$CASE" && env -i PATH="$CASE/stubs:$tools" HOME="$CASE" FAKE_LOG="$CASE/log" FAKE_UID=0 FAKE_UNKNOWN="" FAKE_REMOVED="" bash "$CASE/repo/scripts/setup-debian.sh" >"$CASE/out" 2>"$CASE/err")
echo $? >"$CASE/status"
[ "$(status)" = 0 ] && [ ! -s "$CASE/log" ] || { fail "a complete machine was asked for something"; show complete; }

# 3. Not root: apt-get goes through sudo.
UNKNOWN="socat" AS_UID=1000 run_case user
[ "$(status)" = 0 ] && grep -q "^sudo apt-get$" "$CASE/log" && grep -q "^sudo env$" "$CASE/log" || { fail "apt-get did not go through sudo for a user"; show user; }

# 4. No Node: nodejs and npm are installed with the rest.
WITH_NODE=0 UNKNOWN="socat" run_case no-node
[ "$(status)" = 0 ] && [ "$(apt_install_list)" = "$(sorted nodejs npm socat)" ] || { fail "without node the install list was [$(apt_install_list)]"; show no-node; }

# 5. apt-get fails: the script stops, says so, and runs nothing after it.
UNKNOWN="socat" APT_FAIL=install run_case apt-fails
[ "$(status)" != 0 ] || { fail "a failed apt-get install ended the set-up with success"; show apt-fails; }
grep -q "apt-get install failed" "$CASE/err" || { fail "a failed apt-get install gave no message"; show apt-fails; }
grep -q "^npm" "$CASE/log" && { fail "npm ran after apt-get failed"; show apt-fails; }

# 6. npm ci fails: the script stops and names the folder.
UNKNOWN="" NPM_FAIL=1 run_case npm-fails
[ "$(status)" != 0 ] && grep -q "npm ci failed in ui/" "$CASE/err" || { fail "a failed npm ci was not reported"; show npm-fails; }

if [ "$failures" -gt 0 ]; then echo "set-up on a fresh machine: $failures checks failed" >&2; exit 1; fi
echo "set-up on a fresh machine: every check passed"
