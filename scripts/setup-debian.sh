#!/usr/bin/env bash
# Installs what the station needs to build, run and be tested on Debian 12.
# Runs apt-get as root, through sudo otherwise; then the interface's npm
# packages from the lock files.
# The shared failure report when the script runs from its checkout; the
# script also runs alone (copied onto a new machine), with the same stops.
if [ -f "$(dirname "$0")/lib/steps.sh" ]; then
  source "$(dirname "$0")/lib/steps.sh"
else
  set -Eeuo pipefail
  trap 'echo "setup-debian.sh: failed (exit $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
  die() { trap - ERR; echo "setup-debian.sh: $*" >&2; exit 1; }
fi
cd "$(dirname "$0")/.."

# Why each group is needed is said when it is missing.
declare -A WHY=(
  [build]="to build the station"
  [libraries]="the libraries the station is built on"
  [tests]="for the native tests and the fuzz targets"
  [display]="to show and test the station window without a desktop"
  [devices]="for the demo's and the tests' scanner, printer spooler and power requests"
  [browser]="to drive the interface and the station window in the end-to-end tests"
)
declare -A GROUP=(
  [build]="build-essential cmake ninja-build pkg-config git python3"
  [libraries]="libwebkit2gtk-4.1-dev libgtk-3-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libasio-dev libserialport-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev libcups2-dev libsystemd-dev zlib1g-dev libx11-dev libxss-dev libxext-dev"
  [tests]="googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev"
  [display]="xvfb xauth openbox xdotool x11-utils x11-xserver-utils xserver-xorg-core xserver-xorg-video-dummy"
  [devices]="socat cups cups-client cups-bsd dbus-daemon python3-dbusmock minisign openssl"
  [browser]="chromium webkit2gtk-driver"
)
ORDER=(build libraries tests display devices browser)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# One query for every package (one per package takes seconds on a busy
# machine). dpkg-query lists the packages it knows and exits 1 when any is
# unknown to it, as every package never installed here is: that is the
# answer asked for, not a failure.
packages=()
for group in "${ORDER[@]}"; do read -r -a names <<<"${GROUP[$group]}"; packages+=("${names[@]}"); done
listing="$(dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null || true)"
installed=" $(printf '%s\n' "$listing" | sed -n 's/:install ok installed$//p' | tr '\n' ' ') "

missing=()
for group in "${ORDER[@]}"; do
  absent=()
  for p in ${GROUP[$group]}; do [[ "$installed" == *" $p "* ]] || absent+=("$p"); done
  if [ ${#absent[@]} -gt 0 ]; then
    echo "setup: missing ${absent[*]} (${WHY[$group]})"
    missing+=("${absent[@]}")
  fi
done
if ! command -v node >/dev/null 2>&1; then
  echo "setup: missing nodejs npm (to build the interface and run the test server)"
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} packages with apt-get"
  as_root apt-get update -q || die "apt-get update failed; check the machine's package sources and network, then run this again"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    die "apt-get install failed for: ${missing[*]}"
fi
command -v npm >/dev/null 2>&1 || die "npm is not on PATH after the install; install Debian's npm package"

# The interface and the back-office test server, from their lock files.
# A stamp in node_modules records the lock file and Node version the
# packages were installed from; while both are the same, npm ci is skipped.
# SETUP_FORCE_NPM=1 installs again regardless.
for dir in ui backoffice; do
  if [ -f "$dir/package-lock.json" ]; then
    want="$(sha256sum < "$dir/package-lock.json" | cut -d' ' -f1) node $(node --version)"
    stamp="$dir/node_modules/.dorvane-npm-ci"
    if [ "${SETUP_FORCE_NPM:-0}" != 1 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
      continue
    fi
    echo "setup: installing the npm packages of $dir/ from its lock file"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci failed in $dir/"
    # A lock file with no dependencies leaves no node_modules behind.
    mkdir -p "$dir/node_modules"
    printf '%s\n' "$want" > "$stamp"
  fi
done
