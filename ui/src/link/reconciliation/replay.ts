// The scans of a box the server lost, rebuilt from the station's own
// records so they can be delivered again. Either every code of the box is
// matched by exactly one accepted journal row of the same scan, or nothing
// is rebuilt: a partial replay would hand the server a box that is wrong in
// a new way.
import { boxMembersDigest, markingCodeHash, parseMarkingCode } from "../../devices/codes";
import type { BoxReconciliationItem, ReconciliationReadDb } from "./records";

/** One outbox row of a replayed scan. */
export interface ReplayRow {
  shiftId: string;
  terminalId: string | null;
  raw: string;
  verdict: string;
  scannedAt: string;
  codeHash: string;
  gtin14: string;
  serial: string;
  boxId: string;
  operatorId: string | null;
  /** The grant scan command's event, when the scan was decided under an offline grant. */
  replayEventId: string | null;
}

type Row = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v : String(v ?? ""));
const textOrNull = (v: unknown): string | null => (v === null || v === undefined ? null : text(v));

const BOX_CODES = "SELECT code_hash, gtin14, serial, scanned_at FROM codes_mirror WHERE box_id = ? ORDER BY code_hash";

const JOURNAL_ROWS = `SELECT id, shift_id, terminal_id, raw, verdict, scanned_at, operator_id, code_hash, box_id
FROM scan_events_mirror
WHERE shift_id = ? AND verdict = 'ok' AND scanned_at IN (SELECT value FROM json_each(?))
ORDER BY id`;

// The allowed grant scan commands with evidence that stored one of the codes
// into this box, by the scan's shift, text and time.
const GRANT_SCANS = `SELECT s.event_id, json_extract(s.payload_json, '$.code.codeHash') AS code_hash,
  json_extract(s.payload_json, '$.event.raw') AS raw, json_extract(s.payload_json, '$.event.scannedAt') AS scanned_at
FROM offline_grant_scan_commands s
JOIN offline_grant_event_evidence e ON e.event_id = s.event_id
WHERE s.stored_code = 1
  AND json_extract(s.payload_json, '$.event.shiftId') = ?
  AND json_extract(s.payload_json, '$.code.boxId') = ?
  AND json_extract(s.payload_json, '$.code.codeHash') IN (SELECT value FROM json_each(?))
  AND EXISTS (
    SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = s.event_id AND json_extract(d.decision_json, '$.allow') = 1
  )`;

interface JournalScan {
  hash: string;
  row: Row;
}

function hashOf(raw: string): string | null {
  try {
    return markingCodeHash(parseMarkingCode(raw));
  } catch {
    return null;
  }
}

/** The journal's accepted scans of the box's codes; null when a row contradicts its stored hash. */
async function journalScans(db: ReconciliationReadDb, item: BoxReconciliationItem, times: readonly string[]): Promise<JournalScan[] | null> {
  const scans: JournalScan[] = [];
  for (const row of await db.all<Row>(JOURNAL_ROWS, [item.shiftId, JSON.stringify([...new Set(times)])])) {
    const hash = hashOf(text(row.raw));
    if (hash === null) continue;
    const stored = textOrNull(row.code_hash);
    if (stored !== null && stored !== hash) return null;
    const box = textOrNull(row.box_id);
    if (box !== null && box !== item.boxId) continue;
    scans.push({ hash, row });
  }
  return scans;
}

/** The replay rows of the box, in code hash order; none when the station's history cannot rebuild every scan. */
export async function buildReplayRows(db: ReconciliationReadDb, item: BoxReconciliationItem): Promise<ReplayRow[]> {
  const codes = await db.all<Row>(BOX_CODES, [item.boxId]);
  if (codes.length === 0) return [];
  const hashes = codes.map((c) => text(c.code_hash));
  let digest: string;
  try {
    digest = boxMembersDigest(hashes);
  } catch {
    return [];
  }
  if (digest !== item.membershipDigest) return [];

  const scans = await journalScans(
    db,
    item,
    codes.map((c) => text(c.scanned_at)),
  );
  if (scans === null) return [];

  const grantScans = await db.all<Row>(GRANT_SCANS, [item.shiftId, item.boxId, JSON.stringify(hashes)]);

  const rows: ReplayRow[] = [];
  for (const code of codes) {
    const hash = text(code.code_hash);
    const scannedAt = text(code.scanned_at);
    const matching = scans.filter((s) => s.hash === hash && text(s.row.scanned_at) === scannedAt);
    if (matching.length !== 1) return [];
    const journal = matching[0]!.row;
    const raw = text(journal.raw);
    const events = grantScans.filter((g) => text(g.code_hash) === hash && text(g.raw) === raw && text(g.scanned_at) === scannedAt);
    if (events.length > 1) return [];
    rows.push({
      shiftId: text(journal.shift_id),
      terminalId: textOrNull(journal.terminal_id),
      raw,
      verdict: text(journal.verdict),
      scannedAt,
      codeHash: hash,
      gtin14: text(code.gtin14),
      serial: text(code.serial),
      boxId: item.boxId,
      operatorId: textOrNull(journal.operator_id),
      replayEventId: events.length === 1 ? text(events[0]!.event_id) : null,
    });
  }
  return rows;
}
