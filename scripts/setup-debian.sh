#!/usr/bin/env bash
# Installs what the station needs to build, run and be tested on Debian 12.
# Runs apt-get as root, through sudo otherwise; then the interface's npm
# packages from the lock files.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  libwebkit2gtk-4.1-dev libgtk-3-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libasio-dev
  libserialport-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev libcups2-dev libsystemd-dev zlib1g-dev
  libx11-dev libxss-dev libxext-dev
  googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-utils x11-xserver-utils xserver-xorg-core xserver-xorg-video-dummy
  socat cups cups-client cups-bsd dbus-daemon python3-dbusmock minisign openssl
  chromium webkit2gtk-driver
)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# One query for every package (one per package takes seconds on a busy
# machine); what it does not list as installed is missing.
# dpkg-query exits 1 when any package is unknown to it (never installed on
# this machine): that is the answer we ask for, not a failure.
listing="$(dpkg-query -W -f='${Package}:${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)"
installed=" $(printf '%s\n' "$listing" | sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The interface and the back-office test server, from their lock files.
# A stamp in node_modules records the lock file and Node version the
# packages were installed from; while both are the same, npm ci is skipped.
# SETUP_FORCE_NPM=1 installs again regardless.
for dir in ui backoffice; do
  if [ -f "$dir/package-lock.json" ]; then
    want="$(cat "$dir/package-lock.json" | sha256sum | cut -d' ' -f1) node $(node --version)"
    stamp="$dir/node_modules/.dorvane-npm-ci"
    if [ "${SETUP_FORCE_NPM:-0}" != 1 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
      continue
    fi
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    printf '%s\n' "$want" > "$stamp"
  fi
done
