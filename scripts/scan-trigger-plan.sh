#!/usr/bin/env bash
# The grant-guarded scan's command row on a copy of a station database
# (for example the one `BENCH_KEEP_DB=<file>` keeps from the grant-scan
# benchmark): the plans of every statement its triggers run (the SQLite
# shell's `.eqp trigger`), then five such rows committed one by one with
# the pages each commit first copied to the rollback journal and the file's
# pages it changed, by table or index.
#
#   bash scripts/scan-trigger-plan.sh station-mirror.db
set -euo pipefail
source="${1:?usage: scan-trigger-plan.sh DATABASE}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$source" "$work/db"
cd "$work"

# The newest scan command row again, as a new event with a new code.
replay() {
  cat <<SQL
INSERT INTO offline_grant_scan_commands (event_id, payload_json)
SELECT 'plan-event-$1', json_set(payload_json, '\$.code.codeHash', 'plan-code-$1', '\$.code.serial', 'PLAN$1')
FROM offline_grant_scan_commands ORDER BY rowid DESC LIMIT 1;
SQL
}

sqlite3 db "SELECT (SELECT count(*) FROM codes_mirror) || ' codes, ' || (SELECT count(*) FROM offline_grant_decisions) || ' decisions, ' || (SELECT count(*) FROM offline_grant_event_evidence) || ' evidence rows'"
printf '.eqp trigger\nBEGIN;\n%s\nROLLBACK;\n' "$(replay 0)" | sqlite3 db

page_size="$(sqlite3 db 'PRAGMA page_size')"
for i in 1 2 3 4 5; do
  cp db before
  journal="$(printf 'BEGIN;\n%s\n.system stat -c %%s db-journal\nCOMMIT;\n' "$(replay "$i")" | sqlite3 db)"
  echo "commit $i: $(( (journal - 512) / (page_size + 8) )) pages journalled"
done
python3 - "$page_size" <<'PY'
import collections, sqlite3, sys
size = int(sys.argv[1])
a, b = open("before", "rb").read(), open("db", "rb").read()
changed = [i + 1 for i in range(max(len(a), len(b)) // size) if a[i * size:(i + 1) * size] != b[i * size:(i + 1) * size]]
try:
    owner = dict((page, name) for name, page in sqlite3.connect("db").execute("SELECT name, pageno FROM dbstat"))
    counts = collections.Counter(owner.get(p, "page %d" % p) for p in changed)
    print("the last commit changed %d pages: %s" % (len(changed), ", ".join("%s %d" % kv for kv in counts.most_common())))
except sqlite3.Error as e:
    print("the last commit changed %d pages (no dbstat here: %s)" % (len(changed), e))
PY
