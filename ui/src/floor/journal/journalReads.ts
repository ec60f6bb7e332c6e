// What the work screen shows from the journal: the latest operations, the
// counters, the newest accepted code and when a code was first scanned.
import type { StationDb } from "../../store/station-db";
import { parseMarkingCode, type MarkingCode } from "../../devices/codes";
import type { JournalVerdict } from "./records";

type ReadDb = Pick<StationDb, "all">;

export interface CodeIdentity {
  gtin14: string;
  serial: string;
  crypto: ReadonlyArray<{ ai: "91" | "92" | "93"; value: string }>;
  // "(01)<gtin> (21)<serial>" and each crypto element as "(<ai>)<value>".
  text: string;
}

export interface RecentOperation {
  verdict: string;
  scannedAt: string | null;
  codeSuffix: string | null;
  identity: CodeIdentity | null;
}

export interface JournalCounts {
  accepted: number;
  errors: number;
  duplicates: number;
}

export const RECENT_OPERATION_LIMIT = 6;

const CRYPTO_AIS = ["91", "92", "93"] as const;
const SUFFIX_VERDICTS: ReadonlySet<string> = new Set<JournalVerdict>(["ok", "duplicate", "wrong_gtin"]);
const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?(Z|[+-]\d{2}:\d{2})$/;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

function parsedCode(raw: string): MarkingCode | null {
  try {
    return parseMarkingCode(raw);
  } catch {
    return null;
  }
}

function validTime(text: unknown): string | null {
  return typeof text === "string" && ISO_TIME.test(text) && !Number.isNaN(Date.parse(text)) ? text : null;
}

/** "…" and the last four letters or digits of the serial. */
export function codeSuffix(serial: string): string {
  const kept = [...serial].filter((c) => LETTER_OR_DIGIT.test(c));
  return "…" + kept.slice(-4).join("");
}

export function codeIdentity(code: MarkingCode): CodeIdentity {
  const crypto = CRYPTO_AIS.filter((ai) => Object.prototype.hasOwnProperty.call(code.ais, ai)).map((ai) => ({
    ai,
    value: code.ais[ai]!,
  }));
  const parts = [`(01)${code.gtin14}`, `(21)${code.serial}`, ...crypto.map((c) => `(${c.ai})${c.value}`)];
  return { gtin14: code.gtin14, serial: code.serial, crypto, text: parts.join(" ") };
}

interface JournalRow {
  raw: unknown;
  verdict: unknown;
  scanned_at: unknown;
}

export function toRecentOperation(row: JournalRow): RecentOperation {
  const raw = typeof row.raw === "string" ? row.raw : "";
  const verdict = typeof row.verdict === "string" ? row.verdict : "";
  const code = parsedCode(raw);
  return {
    verdict,
    scannedAt: validTime(row.scanned_at),
    codeSuffix: code && SUFFIX_VERDICTS.has(verdict) ? codeSuffix(code.serial) : null,
    identity: code ? codeIdentity(code) : null,
  };
}

// The shift's newest rows by id. Its rows are found through the shift and
// verdict index, which keeps each verdict's rows in id order but not the
// shift's as a whole: sorting them all cost milliseconds a scan on a long
// shift. So each verdict of the shift (the index skipped verdict by
// verdict) gives the id of its own limit-th newest row, and only the rows
// from there on are read and sorted, at most the limit for each verdict.
const RECENT_OPERATIONS = `WITH RECURSIVE verdicts(verdict) AS (
  SELECT (SELECT MIN(verdict) FROM scan_events_mirror WHERE shift_id = ?1)
  UNION ALL
  SELECT (SELECT MIN(v.verdict) FROM scan_events_mirror v WHERE v.shift_id = ?1 AND v.verdict > verdicts.verdict)
  FROM verdicts WHERE verdicts.verdict IS NOT NULL
), floors(verdict, low) AS (
  SELECT verdict, COALESCE((SELECT f.id FROM scan_events_mirror f WHERE f.shift_id = ?1 AND f.verdict = verdicts.verdict ORDER BY f.id DESC LIMIT 1 OFFSET ?2 - 1), 0)
  FROM verdicts WHERE verdict IS NOT NULL
)
SELECT e.raw, e.verdict, e.scanned_at FROM floors
JOIN scan_events_mirror e ON e.shift_id = ?1 AND e.verdict = floors.verdict AND e.id >= floors.low
ORDER BY e.id DESC LIMIT ?2`;

export async function readRecentOperations(db: ReadDb, shiftId: string): Promise<RecentOperation[]> {
  const rows = await db.all<JournalRow>(RECENT_OPERATIONS, [shiftId, RECENT_OPERATION_LIMIT]);
  return rows.map(toRecentOperation);
}

export async function readLatestAcceptedOperation(db: ReadDb, shiftId: string): Promise<RecentOperation | null> {
  const rows = await db.all<JournalRow>(
    "SELECT raw, verdict, scanned_at FROM scan_events_mirror WHERE shift_id = ? AND verdict = 'ok' ORDER BY id DESC LIMIT 1",
    [shiftId],
  );
  return rows[0] ? toRecentOperation(rows[0]) : null;
}

/** The number of codes that count as processed for the shift. */
export async function readProcessedCount(db: ReadDb, shiftId: string): Promise<number> {
  const rows = await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM station_processed_codes WHERE shift_id = ?", [shiftId]);
  return Number(rows[0]?.n ?? 0);
}

export async function readJournalCounts(db: ReadDb, shiftId: string): Promise<JournalCounts> {
  const [accepted, verdicts] = await Promise.all([
    readProcessedCount(db, shiftId),
    db.all<{ errors: number | null; duplicates: number | null }>(
      `SELECT SUM(CASE WHEN verdict NOT IN ('ok', 'duplicate', 'undone') THEN 1 ELSE 0 END) AS errors,
       SUM(CASE WHEN verdict = 'duplicate' THEN 1 ELSE 0 END) AS duplicates
FROM scan_events_mirror WHERE shift_id = ?`,
      [shiftId],
    ),
  ]);
  return { accepted, errors: Number(verdicts[0]?.errors ?? 0), duplicates: Number(verdicts[0]?.duplicates ?? 0) };
}

/** Every accepted code hash of the station, all shifts. */
export async function readAcceptedCodeKeys(db: ReadDb): Promise<Set<string>> {
  const rows = await db.all<{ code_hash: string }>("SELECT code_hash FROM codes_mirror");
  return new Set(rows.map((r) => r.code_hash));
}

export async function readFirstScannedAt(db: ReadDb, codeHash: string): Promise<string | null> {
  const rows = await db.all<{ scanned_at: string }>("SELECT scanned_at FROM codes_mirror WHERE code_hash = ?", [codeHash]);
  return rows[0]?.scanned_at ?? null;
}

export const ACCEPTED_KEYS_LOAD_FAILED_LOG = "station: failed to load accepted code keys";

/** The screen's duplicate test; a failed load starts it empty and logs why. */
export async function loadAcceptedCodeKeys(
  db: ReadDb,
  log: (message: string, error: unknown) => void = (m, e) => console.error(m, e),
): Promise<Set<string>> {
  try {
    return await readAcceptedCodeKeys(db);
  } catch (error) {
    log(ACCEPTED_KEYS_LOAD_FAILED_LOG, error);
    return new Set();
  }
}

export interface JournalView {
  recent: RecentOperation[];
  counts: JournalCounts;
  // Read again only after an accepted scan; undefined otherwise.
  latestAccepted?: RecentOperation | null;
}

/** What the screen reads again after answering a scan. */
export async function readJournalAfterAnswer(db: ReadDb, shiftId: string, accepted: boolean): Promise<JournalView> {
  const [recent, counts, latest] = await Promise.all([
    readRecentOperations(db, shiftId),
    readJournalCounts(db, shiftId),
    accepted ? readLatestAcceptedOperation(db, shiftId) : Promise.resolve(undefined),
  ]);
  return accepted ? { recent, counts, latestAccepted: latest ?? null } : { recent, counts };
}
