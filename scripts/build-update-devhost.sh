#!/usr/bin/env bash
# Links a second development host, station-devhost-update, whose release
# channel points at a test release server on loopback: the release server
# and the code host on fixed loopback ports, and an update key made here
# (never a product key). It is a target of the build in $BUILD_DIR (default
# build/), which compiles the two files that read the channel once more and
# shares every other object. Also makes, in $UPDATE_BUILD_DIR, the test
# certificate authority the host is told to trust (--updater-ca) and the
# release server's certificate. The update tests in ui/e2e read what they
# need from $UPDATE_BUILD_DIR/update-test.json.
#
# Needs $BUILD_DIR made by scripts/build.sh first.
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
UPDATE_BUILD_DIR="${UPDATE_BUILD_DIR:-build-update}"
[ -f "$BUILD_DIR/CMakeCache.txt" ] || die "$BUILD_DIR is not configured: run scripts/build.sh first (with the same BUILD_DIR)"
# Below Linux's ephemeral range (32768-60999 by default), so no outgoing
# connection on the machine can be holding them when the tests start.
RELEASE_PORT=18791
CODE_PORT=18792
if read -r ephemeral_low ephemeral_high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null; then
  for port in "$RELEASE_PORT" "$CODE_PORT"; do
    if [ "$port" -ge "$ephemeral_low" ] && [ "$port" -le "$ephemeral_high" ]; then
      die "the update tests' port $port lies in this machine's ephemeral range ($ephemeral_low-$ephemeral_high), where any outgoing connection may hold it"
    fi
  done
fi
mkdir -p "$UPDATE_BUILD_DIR/keys" "$UPDATE_BUILD_DIR/pki"
keys="$UPDATE_BUILD_DIR/keys"
pki="$UPDATE_BUILD_DIR/pki"

# The key pair signs the test packages; made once, so a rebuild keeps it.
if [ ! -f "$keys/update.pub" ] || [ ! -f "$keys/update.key" ]; then
  minisign -G -W -f -p "$keys/update.pub" -s "$keys/update.key" >/dev/null
fi
chmod 600 "$keys/update.key"

# A certificate authority of its own and the release server's certificate
# for both loopback names; made anew when missing or about to expire.
if ! openssl x509 -checkend 86400 -noout -in "$pki/server.pem" >/dev/null 2>&1; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=Station Update Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$pki/server.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  openssl x509 -req -days 30 -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
fi

cmake -S . -B "$BUILD_DIR" \
  -DSTATION_UPDATE_TEST_RELEASE_HOST="127.0.0.1:$RELEASE_PORT" \
  -DSTATION_UPDATE_TEST_CODE_HOST="localhost:$CODE_PORT" \
  -DSTATION_UPDATE_TEST_PUBKEY="$(base64 -w0 "$keys/update.pub")" >/dev/null ||
  die "CMake could not configure $BUILD_DIR for the update host"
cmake --build "$BUILD_DIR" --target station-devhost-update -j "${BUILD_JOBS:-$(nproc)}" ||
  die "the update host did not build"

abs="$(cd "$UPDATE_BUILD_DIR" && pwd)"
host="$(cd "$BUILD_DIR" && pwd)/src/station-devhost-update"
cat >"$UPDATE_BUILD_DIR/update-test.json" <<JSON
{
  "releasePort": $RELEASE_PORT,
  "codePort": $CODE_PORT,
  "releaseRepo": "dorvane/station",
  "devhost": "$host",
  "publicKey": "$abs/keys/update.pub",
  "secretKey": "$abs/keys/update.key",
  "caFile": "$abs/pki/ca.pem",
  "serverCert": "$abs/pki/server.pem",
  "serverKey": "$abs/pki/server.key"
}
JSON
