#!/usr/bin/env bash
# Sets up, builds and starts the station as a demo: the bundled back-office
# test server on loopback with a seeded line and shifts (an aggregation
# shift with pallets among them, printing shifts and inventories), a TCP
# label printer that keeps what it receives as files, a CUPS scheduler of
# its own whose one queue prints to that printer, and a serial scanner
# played by a socat pseudo-terminal that scripts/scan.sh types codes into. Set-up and build redo only what
# changed, so a second start takes seconds. Without a display the window
# opens on a private X server (Xvfb).
#
# The station runs on a demo profile in $DEMO_DIR (default .demo), new at
# every start, since the test server forgets its paired stations when it
# stops; DEMO_KEEP_PROFILE=1 keeps the profile of the last start.
#
# Closing the window (or Ctrl+C here) stops the demo whole: the server, the
# printer, the spooler and the scanner each run in a process group of their own, and
# every group is ended, not only the program this script started.
source "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
BUILD_DIR="${BUILD_DIR:-build}"
BACKOFFICE_PORT="${BACKOFFICE_PORT:-8787}"
PRINTER_PORT="${DEMO_PRINTER_PORT:-9100}"
DEMO_DIR="$(realpath -m "${DEMO_DIR:-.demo}")"
# The folder's name goes into the stored settings (JSON in an SQL text):
# plain path characters only.
if ! [[ "$DEMO_DIR" =~ ^[A-Za-z0-9._/-]+$ ]]; then
  die "DEMO_DIR may hold only letters, digits and . _ / -"
fi
# The interface's default server is a build setting: this build pairs with
# the bundled test server on $BACKOFFICE_PORT.
VITE_DEFAULT_SERVER_ORIGIN="http://127.0.0.1:$BACKOFFICE_PORT" bash scripts/build.sh

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "$BACKOFFICE_PORT" "$PRINTER_PORT"; do
  if port_taken "$port"; then
    die "port $port on 127.0.0.1 is taken (is another demo still running? 'ss -ltnp' shows who listens); stop it, or start with BACKOFFICE_PORT / DEMO_PRINTER_PORT set to free ports"
  fi
done

# Each helper runs in a session (and so a process group) of its own:
# setsid makes the started program its leader, so its pid names the group.
groups=()
names=()
start_group() {
  local name="$1"; shift
  setsid "$@" &
  groups+=($!)
  names+=("$name")
}
cleanup() {
  trap - ERR
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  # Whatever is still there after a few seconds is ended outright.
  for _ in $(seq 50); do
    local alive=0
    for pid in "${groups[@]}"; do kill -0 -- "-$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${groups[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Without the demo nothing reads the scanner's pipe: scan.sh then says so.
  rm -f "$DEMO_DIR/scanner-input" "$DEMO_DIR/scanner" "$DEMO_DIR/control-token" "$DEMO_DIR/server-url"
  [ -n "${cups_root:-}" ] && rm -rf "$cups_root"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

config_home="$DEMO_DIR/config"
profile="$config_home/app.dorvane.station"
if [ "${DEMO_KEEP_PROFILE:-0}" != 1 ]; then rm -rf "$config_home"; fi
mkdir -p "$DEMO_DIR/labels"
# Where scan.sh --inventory stopped: the server of this start is new.
rm -rf "$DEMO_DIR/inventories"
install -d -m 700 "$config_home" "$profile"

# The printer: every job lands in $DEMO_DIR/labels as label-NNNN.prn.
start_group "the demo printer" node scripts/demo/printer.mjs "$DEMO_DIR/labels" "$PRINTER_PORT"

# The print spooler: a CUPS scheduler of the demo's own on loopback (a
# machine without a service manager runs none), with one raw queue whose
# socket device is the demo printer, so a job through the spooler lands in
# $DEMO_DIR/labels too. cupsd drops to the lp user, which needs root; its
# folders are where lp can reach them, and go at the end.
spooler_queue="demo-label"
cups_server=""
cups_root=""
start_spooler() {
  if [ "$(id -u)" != 0 ]; then
    echo "demo spooler: not started (the CUPS scheduler needs root); the printer tab lists no spooler queues"
    return 0
  fi
  local port="${DEMO_CUPS_PORT:-}"
  [ -n "$port" ] || port="$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"
  cups_root="$(mktemp -d /tmp/dorvane-demo-cupsd-XXXXXX)"
  chmod 755 "$cups_root"
  local d
  for d in spool spool/tmp cache state log ppd ssl; do install -d -m 775 -o lp -g lp "$cups_root/$d"; done
  cat >"$cups_root/cupsd.conf" <<CONF
Listen 127.0.0.1:$port
LogLevel warn
Browsing Off
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow 127.0.0.1
  AuthType None
</Location>
<Location /admin>
  Order allow,deny
  Allow 127.0.0.1
  AuthType None
</Location>
<Policy default>
  <Limit All>
    AuthType None
    Order deny,allow
  </Limit>
</Policy>
CONF
  cat >"$cups_root/cups-files.conf" <<CONF
ServerRoot $cups_root
RequestRoot $cups_root/spool
CacheDir $cups_root/cache
StateDir $cups_root/state
TempDir $cups_root/spool/tmp
ServerBin /usr/lib/cups
DataDir /usr/share/cups
User lp
Group lp
SystemGroup root
Printcap $cups_root/printcap
ErrorLog $cups_root/log/error_log
AccessLog $cups_root/log/access_log
PageLog $cups_root/log/page_log
CONF
  start_group "the demo print spooler" env DEMO_DIR="$DEMO_DIR" /usr/sbin/cupsd -f -c "$cups_root/cupsd.conf" -s "$cups_root/cups-files.conf"
  cups_server="127.0.0.1:$port"
  # The queue is made once the scheduler answers; a scheduler that never
  # does is named with what it logged.
  local tries=0
  until [ "$(lpstat -h "$cups_server" -r 2>/dev/null)" = "scheduler is running" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "${groups[-1]}" 2>/dev/null; then
      die "the demo print spooler did not answer on $cups_server: $(tail -n 5 "$cups_root/log/error_log" 2>/dev/null)"
    fi
    sleep 0.1
  done
  lpadmin -h "$cups_server" -p "$spooler_queue" -E -v "socket://127.0.0.1:$PRINTER_PORT" ||
    die "the demo print spooler did not take the queue $spooler_queue"
}
start_spooler

# The scanner: socat plays a serial scanner on the pseudo-terminal
# $DEMO_DIR/scanner; what is written into the pipe scanner-input comes out
# of it. This shell keeps the pipe open, so a finished writer does not end
# socat.
rm -f "$DEMO_DIR/scanner-input" "$DEMO_DIR/scanner"
mkfifo -m 600 "$DEMO_DIR/scanner-input"
start_group "the demo scanner" socat -u "PIPE:$DEMO_DIR/scanner-input" "PTY,link=$DEMO_DIR/scanner,rawer"
exec 3<>"$DEMO_DIR/scanner-input"

# The workstation's hardware settings, as the set-up screen stores them,
# unless the profile has some already: the demo scanner, and the demo
# printer for box, pallet and product labels (the printing shifts'
# duplicates), its labels verified by a scan; with the spooler, the same
# printer through its queue beside it, for a purpose routed to it by hand.
printers=$(printf '{"id":"demo-printer","name":"Demo printer","target":{"kind":"tcp","host":"127.0.0.1","port":%d},"language":"zpl","dpi":203}' "$PRINTER_PORT")
if [ -n "$cups_server" ]; then
  printers+=$(printf ',{"id":"demo-spooler","name":"Demo printer (spooler)","target":{"kind":"usb","printer":"%s"},"language":"zpl","dpi":203}' "$spooler_queue")
fi
hardware=$(printf '{"scanners":[{"port":"%s","baud":9600}],"printer":null,"printerLanguage":"zpl","printerDpi":203,"verifyPrintedLabel":true,"printerRouting":{"printers":[%s],"assignments":{"box":"demo-printer","duplicate":"demo-printer","pallet":"demo-printer"}}}' \
  "$DEMO_DIR/scanner" "$printers")
sqlite3 "$profile/station-mirror.db" \
  "CREATE TABLE IF NOT EXISTS station_meta (key TEXT PRIMARY KEY, value TEXT);" \
  "INSERT OR IGNORE INTO station_meta (key, value) VALUES ('hardware_config', '$hardware');"
chmod 600 "$profile/station-mirror.db"

if [ -f backoffice/package.json ]; then
  # The control token is this start's, kept where scan.sh reads it; only
  # this user reads the file.
  control_token="$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')"
  (umask 077 && printf '%s\n' "$control_token" >"$DEMO_DIR/control-token")
  printf 'http://127.0.0.1:%s\n' "$BACKOFFICE_PORT" >"$DEMO_DIR/server-url"
  start_group "the back-office test server" env -C backoffice BACKOFFICE_PORT="$BACKOFFICE_PORT" BACKOFFICE_CONTROL_TOKEN="$control_token" npx tsx src/main.ts
  echo "back-office test server: http://127.0.0.1:$BACKOFFICE_PORT"
fi
echo "demo scanner: $DEMO_DIR/scanner (type codes with: bash scripts/scan.sh --codes 12, an inventory's with: bash scripts/scan.sh --inventory INV-0001 5)"
echo "demo printer: 127.0.0.1:$PRINTER_PORT, labels in $DEMO_DIR/labels"
[ -n "$cups_server" ] && echo "demo print spooler: CUPS on $cups_server, queue $spooler_queue to the demo printer"
echo "stop the demo: close the station window, or press Ctrl+C here"

export XDG_CONFIG_HOME="$config_home"
[ -n "$cups_server" ] && export CUPS_SERVER="$cups_server"
# DEMO_WEBDRIVER_PORT: the window is opened by a WebDriver session instead
# (the demo's own check, and pictures of its screens): WebKitWebDriver on
# that loopback port starts the station, in its test automation mode, with
# this environment when a session asks for it.
station_command=("$BUILD_DIR/src/dorvane-station")
if [ -n "${DEMO_WEBDRIVER_PORT:-}" ]; then
  [[ "$DEMO_WEBDRIVER_PORT" =~ ^[0-9]{1,5}$ ]] || die "DEMO_WEBDRIVER_PORT takes a port number"
  station_command=(WebKitWebDriver "--port=$DEMO_WEBDRIVER_PORT" --host=local)
  echo "demo WebDriver: 127.0.0.1:$DEMO_WEBDRIVER_PORT (a session's browser: $BUILD_DIR/src/dorvane-station --test-automation)"
fi
if [ -n "${DISPLAY:-}" ]; then
  start_group "the station" "${station_command[@]}"
else
  echo "no display: the station window runs under Xvfb"
  start_group "the station" xvfb-run -a -s "-screen 0 1600x1000x24" "${station_command[@]}"
fi
station=${groups[-1]}

# Waits for the station; a helper that ends before it is reported here,
# since the window would otherwise go on without its server or printer.
waiting=("${groups[@]}")
while [ ${#waiting[@]} -gt 0 ]; do
  ended=""
  wait -n -p ended "${waiting[@]}" && status=0 || status=$?
  [ -n "$ended" ] || break
  [ "$ended" = "$station" ] && exit "$status"
  left=()
  for i in "${!groups[@]}"; do
    if [ "${groups[$i]}" = "$ended" ]; then
      echo "run-station: ${names[$i]} stopped (exit $status) while the station runs; close the window and start the demo again" >&2
    fi
  done
  for pid in "${waiting[@]}"; do [ "$pid" = "$ended" ] || left+=("$pid"); done
  waiting=("${left[@]}")
done
