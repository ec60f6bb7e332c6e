# Sourced first by every set-up, build and test script. Under `set -e` a
# failing command ends a script silently; here it names its script, its
# line and the command instead, so a person sees which step broke.
set -Eeuo pipefail
STEP_SCRIPT="$(basename "${BASH_SOURCE[1]:-$0}")"
step_failed() {
  local status="$1" line="$2" command="$3"
  # A failing subshell is reported once, by the line of its parent that ran it.
  [ "$BASH_SUBSHELL" = 0 ] || return 0
  echo "$STEP_SCRIPT: failed (exit $status) at line $line: $command" >&2
}
trap 'step_failed "$?" "$LINENO" "$BASH_COMMAND"' ERR

# Stops the script with a message of its own.
die() {
  trap - ERR
  echo "$STEP_SCRIPT: $*" >&2
  exit 1
}
