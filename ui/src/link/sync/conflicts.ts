// Codes this station accepted that another station had accepted first: the
// server names them in its sync answers; the station keeps a local copy of
// each until a manager has reviewed it on the server, and shows them page
// by page.
import type { StationApiClient } from "../api";
import { processedCodesChanged } from "../../store/changeSignals";
import type { StationDb } from "../../store/station-db";
import type { SyncConflict } from "./answer";

export const CONFLICT_STATUS_PATH = "/station/conflicts/status";
export const CONFLICT_STATUS_SHAPE_ERROR = "station: unexpected /station/conflicts/status response shape";
export const CONFLICT_STATUS_PAGE_SIZE = 200;
export const CONFLICT_PAGE_SIZE = 2;

export interface ConflictItem {
  codeHash: string;
  winningTerminalId: string | null;
  winningScannedAt: string;
  detectedAt: string;
  /** The code's GTIN and serial while the station still holds the code, else null. */
  gtin14: string | null;
  serial: string | null;
}

export interface ConflictPage {
  items: ConflictItem[];
  page: number;
  pageSize: number;
  total: number;
}

export const EMPTY_CONFLICT_PAGE: ConflictPage = Object.freeze({ items: [], page: 1, pageSize: CONFLICT_PAGE_SIZE, total: 0 }) as ConflictPage;

/** How a follow-up takes part in a sync run: its liveness check and the commit lease around each write. */
export interface FollowUpGuard {
  /** False once the run is interrupted, stopped or sealed: the follow-up ends quietly. */
  ok?: () => boolean;
  /** Runs one local write under a commit lease. */
  write?: <T>(write: () => Promise<T>) => Promise<T>;
}

const direct = <T>(write: () => Promise<T>) => write();

/**
 * Keeps each conflict (the first report of a code wins) and takes its code
 * out of any box that is still open; a closed box keeps it.
 */
export async function recordConflicts(db: Pick<StationDb, "atomic">, entries: readonly SyncConflict[], detectedAt: string): Promise<void> {
  if (entries.length === 0) return;
  const list = JSON.stringify(entries.map((e) => ({ codeHash: e.codeHash, winningTerminalId: e.winningTerminalId, winningScannedAt: e.winningScannedAt })));
  await db.atomic([
    {
      sql: `INSERT OR IGNORE INTO conflicts_mirror (code_hash, winning_terminal_id, winning_scanned_at, detected_at)
SELECT json_extract(value, '$.codeHash'), json_extract(value, '$.winningTerminalId'), json_extract(value, '$.winningScannedAt'), ?
FROM json_each(?)`,
      values: [detectedAt, list],
    },
    {
      sql: `UPDATE codes_mirror SET box_id = NULL
WHERE code_hash IN (SELECT json_extract(value, '$.codeHash') FROM json_each(?))
  AND box_id IN (SELECT box_id FROM boxes_mirror WHERE closed_at IS NULL)`,
      values: [list],
    },
  ]);
  processedCodesChanged.notify();
}

export async function countConflicts(db: Pick<StationDb, "all">): Promise<number> {
  const [row] = await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM conflicts_mirror");
  return Number(row?.n ?? 0) || 0;
}

/** The page asked for, truncated and kept within 1 and the page count. */
export function conflictPageNumber(requested: number, total: number): number {
  const pageCount = Math.max(1, Math.ceil(total / CONFLICT_PAGE_SIZE));
  const page = Number.isFinite(requested) ? Math.trunc(requested) : 1;
  return Math.min(pageCount, Math.max(1, page));
}

const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

export async function readConflicts(db: Pick<StationDb, "all">, requestedPage: number): Promise<ConflictPage> {
  const total = await countConflicts(db);
  const page = conflictPageNumber(requestedPage, total);
  const rows = await db.all<Record<string, unknown>>(
    `SELECT f.code_hash, f.winning_terminal_id, f.winning_scanned_at, f.detected_at, c.gtin14, c.serial
FROM conflicts_mirror f LEFT JOIN codes_mirror c ON c.code_hash = f.code_hash
ORDER BY f.detected_at DESC, f.code_hash ASC
LIMIT ? OFFSET ?`,
    [CONFLICT_PAGE_SIZE, (page - 1) * CONFLICT_PAGE_SIZE],
  );
  return {
    items: rows.map((r) => ({
      codeHash: String(r.code_hash),
      winningTerminalId: textOrNull(r.winning_terminal_id),
      winningScannedAt: String(r.winning_scanned_at),
      detectedAt: String(r.detected_at),
      gtin14: textOrNull(r.gtin14),
      serial: textOrNull(r.serial),
    })),
    page,
    pageSize: CONFLICT_PAGE_SIZE,
    total,
  };
}

const HASH = /^[0-9a-f]{64}$/;

/** The answer's reviewed hashes, or the shape error. */
export function checkConflictStatusAnswer(answer: unknown): string[] {
  const reviewed = typeof answer === "object" && answer !== null && !Array.isArray(answer) ? (answer as Record<string, unknown>).reviewedCodeHashes : undefined;
  if (!Array.isArray(reviewed) || !reviewed.every((h) => typeof h === "string" && HASH.test(h))) throw new Error(CONFLICT_STATUS_SHAPE_ERROR);
  return reviewed as string[];
}

/**
 * Asks the server which of the kept conflicts a manager has reviewed, 200
 * codes at a time in code order, and forgets those. Only hashes that were
 * on the page asked about are deleted.
 */
export async function reconcileConflictStatus(db: Pick<StationDb, "all" | "run">, client: Pick<StationApiClient, "post">, guard: FollowUpGuard = {}): Promise<void> {
  const ok = guard.ok ?? (() => true);
  const write = guard.write ?? direct;
  let after: string | null = null;
  for (;;) {
    if (!ok()) return;
    const rows: { code_hash: string }[] =
      after === null
        ? await db.all("SELECT code_hash FROM conflicts_mirror ORDER BY code_hash LIMIT ?", [CONFLICT_STATUS_PAGE_SIZE])
        : await db.all("SELECT code_hash FROM conflicts_mirror WHERE code_hash > ? ORDER BY code_hash LIMIT ?", [after, CONFLICT_STATUS_PAGE_SIZE]);
    const hashes = rows.map((r) => String(r.code_hash));
    if (hashes.length === 0 || !ok()) return;
    const reviewed = new Set(checkConflictStatusAnswer(await client.post(CONFLICT_STATUS_PATH, { codeHashes: hashes })));
    const gone = hashes.filter((h) => reviewed.has(h));
    if (gone.length > 0) {
      if (!ok()) return;
      await write(() => db.run("DELETE FROM conflicts_mirror WHERE code_hash IN (SELECT value FROM json_each(?))", [JSON.stringify(gone)]));
    }
    if (hashes.length < CONFLICT_STATUS_PAGE_SIZE) return;
    after = hashes[hashes.length - 1]!;
  }
}
