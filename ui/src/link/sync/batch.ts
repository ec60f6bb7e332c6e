// One sync batch: the records read from the delivery tables (within the
// batch limits), the time cut between scans and box exceptions, the batch
// identifier and the request as it is posted.
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import type { StationDb } from "../../store/station-db";
import type { LabelEvent } from "./labelBatch";

export const SYNC_BATCH_LIMITS = { scans: 100, boxes: 50, exceptions: 100, pallets: 20, palletExceptions: 20 } as const;
export const SYNC_BATCH_ID_MAX_LENGTH = 200;

export type SyncReadDb = Pick<StationDb, "all">;

export interface SyncScanCode {
  codeHash: string;
  gtin14: string;
  serial: string;
}

export interface SyncScanItem {
  shiftId: string;
  terminalId: string | null;
  raw: string;
  verdict: string;
  scannedAt: string;
  code: SyncScanCode | null;
  boxId: string | null;
  operatorId: string | null;
}

export interface SyncBox {
  boxId: string;
  shiftId: string;
  terminalId: string | null;
  sscc: string | null;
  closedAt: string | null;
  operatorId: string | null;
  printVerifiedAt: string | null;
  printSkippedAt: string | null;
  devicePalletId: string | null;
}

export interface SyncBoxException {
  kind: string;
  boxId: string;
  codeHash: string | null;
  targetScannedAt: string | null;
  shiftId: string;
  terminalId: string | null;
  operatorId: string | null;
  reason: string | null;
  occurredAt: string;
}

export interface SyncPallet {
  palletId: string;
  shiftId: string;
  terminalId: string | null;
  sscc: string;
  closedAt: string | null;
  operatorId: string | null;
  printVerifiedAt: string | null;
  printSkippedAt: string | null;
}

export interface SyncPalletException {
  kind: "disassemble" | "reprint";
  palletId: string;
  shiftId: string;
  terminalId: string | null;
  operatorId: string | null;
  reason: string;
  occurredAt: string;
}

/** A batch with product-label events carries no pallets and no pallet exceptions. */
export interface SyncBatchRequest {
  batchId: string;
  items: SyncScanItem[];
  boxes: SyncBox[];
  exceptions: SyncBoxException[];
  pallets?: SyncPallet[];
  palletExceptions?: SyncPalletException[];
  productLabelEvents?: LabelEvent[];
  serialsLeft: number;
}

/** Highest row of each kind in a batch; 0 when the batch holds none of that kind. */
export interface SyncCeilings {
  scan: number;
  box: number;
  exception: number;
  pallet: number;
  palletException: number;
  productLabel: number;
}

/** Upper bounds for reading the records of a stored batch again; null reads without a bound. */
export type SyncBounds = { [K in keyof SyncCeilings]: number | null };

export const NO_BOUNDS: SyncBounds = { scan: null, box: null, exception: null, pallet: null, palletException: null, productLabel: null };

interface Row<T> {
  row: number;
  record: T;
}

export interface SyncRecords {
  scans: Array<Row<SyncScanItem>>;
  boxes: Array<Row<SyncBox> & { checkedRevision: number }>;
  exceptions: Array<Row<SyncBoxException>>;
  pallets: Array<Row<SyncPallet>>;
  palletExceptions: Array<Row<SyncPalletException>>;
}

const text = (v: unknown): string => (typeof v === "string" ? v : String(v ?? ""));
const textOrNull = (v: unknown): string | null => (v === null || v === undefined ? null : text(v));
const int = (v: unknown): number => {
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : 0;
};
const bound = (b: number | null): number => b ?? Number.MAX_SAFE_INTEGER;

const SCANS = `SELECT id, shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, box_id, operator_id
FROM outbox WHERE id <= ? ORDER BY id LIMIT ?`;

const BOXES = `SELECT rowid AS row_id, box_id, shift_id, terminal_id, sscc, closed_at, closed_by, print_verified_at, print_skipped_at,
  pallet_id, last_checked_revision
FROM boxes_mirror WHERE closed_at IS NOT NULL AND acked_at IS NULL AND rowid <= ? ORDER BY rowid LIMIT ?`;

const EXCEPTIONS = `SELECT id, kind, box_id, code_hash, target_scanned_at, shift_id, terminal_id, operator_id, reason, at
FROM box_exceptions_mirror WHERE id <= ? ORDER BY id LIMIT ?`;

const PALLETS = `SELECT rowid AS row_id, pallet_id, shift_id, terminal_id, sscc, closed_at, closed_by, print_verified_at, print_skipped_at
FROM pallets_mirror WHERE closed_at IS NOT NULL AND sscc IS NOT NULL AND acked_at IS NULL AND rowid <= ? ORDER BY rowid LIMIT ?`;

const PALLET_EXCEPTIONS = `SELECT id, kind, pallet_id, shift_id, terminal_id, operator_id, reason, occurred_at
FROM pallet_exceptions_mirror WHERE id <= ? ORDER BY id LIMIT ?`;

type R = Record<string, unknown>;

const RUN_BOUNDS = `SELECT
  (SELECT COALESCE(MAX(id), 0) FROM outbox) AS scan,
  (SELECT COALESCE(MAX(rowid), 0) FROM boxes_mirror) AS box,
  (SELECT COALESCE(MAX(id), 0) FROM box_exceptions_mirror) AS exception,
  (SELECT COALESCE(MAX(rowid), 0) FROM pallets_mirror) AS pallet,
  (SELECT COALESCE(MAX(id), 0) FROM pallet_exceptions_mirror) AS palletException`;

/**
 * The last row of each delivery table as a run begins: a run delivers what
 * was pending when it began, so scans that keep arriving while it works
 * wait for the next run instead of going out one small batch each.
 */
export async function readRunBounds(db: SyncReadDb): Promise<SyncBounds> {
  const row = (await db.all<R>(RUN_BOUNDS))[0] ?? {};
  return { scan: int(row.scan), box: int(row.box), exception: int(row.exception), pallet: int(row.pallet), palletException: int(row.palletException), productLabel: null };
}

/** Reads the pending records in delivery order, each kind within its limit and its bound. */
export async function readSyncRecords(db: SyncReadDb, bounds: SyncBounds = NO_BOUNDS): Promise<SyncRecords> {
  const [scans, boxes, exceptions, pallets, palletExceptions] = await Promise.all([
    db.all<R>(SCANS, [bound(bounds.scan), SYNC_BATCH_LIMITS.scans]),
    db.all<R>(BOXES, [bound(bounds.box), SYNC_BATCH_LIMITS.boxes]),
    db.all<R>(EXCEPTIONS, [bound(bounds.exception), SYNC_BATCH_LIMITS.exceptions]),
    db.all<R>(PALLETS, [bound(bounds.pallet), SYNC_BATCH_LIMITS.pallets]),
    db.all<R>(PALLET_EXCEPTIONS, [bound(bounds.palletException), SYNC_BATCH_LIMITS.palletExceptions]),
  ]);
  return {
    scans: scans.map((r) => ({
      row: int(r.id),
      record: {
        shiftId: text(r.shift_id),
        terminalId: textOrNull(r.terminal_id),
        raw: text(r.raw),
        verdict: text(r.verdict),
        scannedAt: text(r.scanned_at),
        code:
          r.code_hash != null && r.gtin14 != null && r.serial != null
            ? { codeHash: text(r.code_hash), gtin14: text(r.gtin14), serial: text(r.serial) }
            : null,
        boxId: textOrNull(r.box_id),
        operatorId: textOrNull(r.operator_id),
      },
    })),
    boxes: boxes.map((r) => ({
      row: int(r.row_id),
      checkedRevision: int(r.last_checked_revision),
      record: {
        boxId: text(r.box_id),
        shiftId: text(r.shift_id),
        terminalId: textOrNull(r.terminal_id),
        sscc: textOrNull(r.sscc),
        closedAt: textOrNull(r.closed_at),
        operatorId: textOrNull(r.closed_by),
        printVerifiedAt: textOrNull(r.print_verified_at),
        printSkippedAt: textOrNull(r.print_skipped_at),
        devicePalletId: textOrNull(r.pallet_id),
      },
    })),
    exceptions: exceptions.map((r) => ({
      row: int(r.id),
      record: {
        kind: text(r.kind),
        boxId: text(r.box_id),
        codeHash: textOrNull(r.code_hash),
        targetScannedAt: textOrNull(r.target_scanned_at),
        shiftId: text(r.shift_id),
        terminalId: textOrNull(r.terminal_id),
        operatorId: textOrNull(r.operator_id),
        reason: textOrNull(r.reason),
        occurredAt: text(r.at),
      },
    })),
    pallets: pallets.map((r) => ({
      row: int(r.row_id),
      record: {
        palletId: text(r.pallet_id),
        shiftId: text(r.shift_id),
        terminalId: textOrNull(r.terminal_id),
        sscc: text(r.sscc),
        closedAt: textOrNull(r.closed_at),
        operatorId: textOrNull(r.closed_by),
        printVerifiedAt: textOrNull(r.print_verified_at),
        printSkippedAt: textOrNull(r.print_skipped_at),
      },
    })),
    palletExceptions: palletExceptions.map((r) => ({
      row: int(r.id),
      record: {
        kind: r.kind === "disassemble" ? "disassemble" : "reprint",
        palletId: text(r.pallet_id),
        shiftId: text(r.shift_id),
        terminalId: textOrNull(r.terminal_id),
        operatorId: textOrNull(r.operator_id),
        reason: text(r.reason),
        occurredAt: text(r.occurred_at),
      },
    })),
  };
}

export function isEmptyBatch(records: SyncRecords): boolean {
  return (
    records.scans.length === 0 &&
    records.boxes.length === 0 &&
    records.exceptions.length === 0 &&
    records.pallets.length === 0 &&
    records.palletExceptions.length === 0
  );
}

/**
 * Scans and box exceptions never share a batch, and the older kind goes
 * first: the leading run of the older kind is kept, the other kind waits
 * for the next batch. A time that does not parse sends the other kind.
 */
export function cutByTime(records: SyncRecords): SyncRecords {
  const firstScan = records.scans[0];
  const firstException = records.exceptions[0];
  if (!firstScan || !firstException) return records;
  const scanAt = Date.parse(firstScan.record.scannedAt);
  const exceptionAt = Date.parse(firstException.record.occurredAt);
  if (!Number.isFinite(scanAt)) return { ...records, exceptions: [] };
  if (!Number.isFinite(exceptionAt)) return { ...records, scans: [] };
  if (scanAt <= exceptionAt) {
    return { ...records, scans: leadingRun(records.scans, (s) => Date.parse(s.record.scannedAt) <= exceptionAt), exceptions: [] };
  }
  return { ...records, exceptions: leadingRun(records.exceptions, (e) => Date.parse(e.record.occurredAt) < scanAt), scans: [] };
}

function leadingRun<T>(list: T[], keep: (entry: T) => boolean): T[] {
  const end = list.findIndex((entry) => !keep(entry));
  return end === -1 ? list : list.slice(0, end);
}

export const lastRow = (list: ReadonlyArray<{ row: number }>): number => list.at(-1)?.row ?? 0;

// Boxes of the list with a scan still waiting in the outbox beyond the
// batch's last scan (every scan when the batch has none).
const BOXES_WITH_LATER_SCANS = `SELECT DISTINCT box_id FROM outbox
WHERE id > ?1 AND box_id IN (SELECT value FROM json_each(?2))`;

// Pallets of the list with a closed box that is neither acknowledged nor
// among the batch's boxes.
const PALLETS_WITH_UNSENT_BOXES = `SELECT DISTINCT pallet_id FROM boxes_mirror
WHERE pallet_id IN (SELECT value FROM json_each(?1)) AND closed_at IS NOT NULL AND acked_at IS NULL
  AND box_id NOT IN (SELECT value FROM json_each(?2))`;

/**
 * A container's close goes to the server only with or after everything in
 * it: a box waits while any of its scans is left out of the batch, a pallet
 * while any of its closed boxes is neither delivered nor in the batch.
 * Otherwise the server would hold a closed box with fewer codes than the
 * station (scans recorded after the run's bounds were taken, or cut by the
 * batch's limits), and reconciliation would call a whole box a mismatch.
 * Each list is cut before its first held container, so its ceiling still
 * bounds exactly what it sends.
 */
export async function holdBackUncovered(db: SyncReadDb, records: SyncRecords): Promise<SyncRecords> {
  let boxes = records.boxes;
  if (boxes.length > 0) {
    const waiting = await db.all<R>(BOXES_WITH_LATER_SCANS, [lastRow(records.scans), JSON.stringify(boxes.map((b) => b.record.boxId))]);
    const held = new Set(waiting.map((r) => text(r.box_id)));
    boxes = leadingRun(boxes, (b) => !held.has(b.record.boxId));
  }
  let pallets = records.pallets;
  if (pallets.length > 0) {
    const waiting = await db.all<R>(PALLETS_WITH_UNSENT_BOXES, [
      JSON.stringify(pallets.map((p) => p.record.palletId)),
      JSON.stringify(boxes.map((b) => b.record.boxId)),
    ]);
    const held = new Set(waiting.map((r) => text(r.pallet_id)));
    pallets = leadingRun(pallets, (p) => !held.has(p.record.palletId));
  }
  return boxes === records.boxes && pallets === records.pallets ? records : { ...records, boxes, pallets };
}

export function ceilingsOf(records: SyncRecords): SyncCeilings {
  return {
    scan: lastRow(records.scans),
    box: lastRow(records.boxes),
    exception: lastRow(records.exceptions),
    pallet: lastRow(records.pallets),
    palletException: lastRow(records.palletExceptions),
    productLabel: 0,
  };
}

const printLetter = (r: { printVerifiedAt: string | null; printSkippedAt: string | null }): string =>
  r.printVerifiedAt !== null ? "v" : r.printSkippedAt !== null ? "s" : "u";

/**
 * The batch identifier: machine, install, the scan ceiling and a suffix per
 * kind that names its last row and the print state of every box and
 * pallet. One longer than 200 characters becomes "sync:" and its digest.
 */
export function syncBatchId(machineId: string, installId: string, records: SyncRecords, ceilings: SyncCeilings): string {
  let id = `${machineId}:${installId}`;
  if (records.scans.length > 0) id += `:${ceilings.scan}`;
  id += boxSuffix(records, ceilings) + exceptionSuffix(records, ceilings);
  if (records.pallets.length > 0) id += `:pallet:${ceilings.pallet}:${records.pallets.map((p) => printLetter(p.record)).join("")}`;
  if (records.palletExceptions.length > 0) id += `:pallet-exception:${ceilings.palletException}`;
  return longBatchId(id);
}

function boxSuffix(records: SyncRecords, ceilings: SyncCeilings): string {
  if (records.boxes.length === 0) return "";
  let suffix = `:box:${ceilings.box}:${records.boxes.map((b) => printLetter(b.record)).join("")}`;
  if (records.boxes.some((b) => b.checkedRevision > 0)) suffix += `:${records.boxes.map((b) => b.checkedRevision).join(",")}`;
  return suffix;
}

const exceptionSuffix = (records: SyncRecords, ceilings: SyncCeilings): string => (records.exceptions.length > 0 ? `:exception:${ceilings.exception}` : "");

/**
 * The identifier of a batch with product-label events: a digest over what
 * it carries, label events included, so that a batch with other events is
 * never sent under an identifier already used.
 */
export function labelBatchId(machineId: string, installId: string, records: SyncRecords, ceilings: SyncCeilings, events: readonly LabelEvent[]): string {
  const digest = canonicalJsonDigest({
    machineId,
    instId: installId,
    maxId: records.scans.length > 0 ? ceilings.scan : null,
    boxSuffix: boxSuffix(records, ceilings),
    exceptionSuffix: exceptionSuffix(records, ceilings),
    labels: canonicalJsonDigest(events),
  });
  return `product-label:${digest}`;
}

export function longBatchId(id: string): string {
  return id.length > SYNC_BATCH_ID_MAX_LENGTH ? `sync:${canonicalJsonDigest(id)}` : id;
}

export function syncBatchRequest(batchId: string, records: SyncRecords, serialsLeft: number): SyncBatchRequest {
  return {
    batchId,
    items: records.scans.map((s) => s.record),
    boxes: records.boxes.map((b) => b.record),
    exceptions: records.exceptions.map((e) => e.record),
    pallets: records.pallets.map((p) => p.record),
    palletExceptions: records.palletExceptions.map((p) => p.record),
    serialsLeft,
  };
}

/** The request of a batch with product-label events: without pallets. */
export function labelBatchRequest(batchId: string, records: SyncRecords, events: LabelEvent[], serialsLeft: number): SyncBatchRequest {
  return {
    batchId,
    items: records.scans.map((s) => s.record),
    boxes: records.boxes.map((b) => b.record),
    exceptions: records.exceptions.map((e) => e.record),
    productLabelEvents: events,
    serialsLeft,
  };
}
