// The evidence side of a sync batch: records written under offline grants
// travel to their own endpoint wrapped with the grants behind them, one
// mode per batch. Here: the mode question and the cut, the checkpoint kept
// with the pinned envelope (its form in evidenceCheckpoint.ts), the batch
// taken back from a pin, the send, and the apply that deletes a sent scan
// only while it is exactly what was sent.
import type { AtomicStatementInput } from "../../store/station-db";
import type { StationApiClient } from "../api";
import type { CredentialGeneration } from "../credentialGeneration";
import {
  deliverPinnedEvidence,
  evidencePinStatement,
  EVIDENCE_TEXT,
  isEvidenceFailure,
  readEvidenceLinksEach,
  readEvidencePin,
  type EvidenceLinks,
  type EvidenceReadDb,
  type GrantLink,
} from "../evidence";
import type { SyncBatchRequest, SyncCeilings, SyncRecords } from "./batch";
import type { LabelBatchEvent, LabelEvent } from "./labelBatch";
import { pendingSyncBatchSchema, type EvidenceBatchPart, type EvidenceCheckpoint } from "./evidenceCheckpoint";
import { clearBatchStatements, type PinnedSyncBatch, type SyncDb } from "./pending";

export const EVIDENCE_SCANS_PATH = "/station/grants/v1/evidence/scans";
export const EVIDENCE_QUEUE_IDENTITY_CHANGED = "station evidence queue identity changed";

export const scansDeliveryKey = (batchId: string): string => `scans:${batchId}`;

function leadingRun<T>(list: T[], keep: (i: number) => boolean): T[] {
  const end = list.findIndex((_, i) => !keep(i));
  return end === -1 ? list : list.slice(0, end);
}

interface RecordLinks {
  scans: EvidenceLinks[];
  boxes: EvidenceLinks[];
  pallets: EvidenceLinks[];
  labels: EvidenceLinks[];
}

async function recordLinks(db: EvidenceReadDb, records: SyncRecords, labels: readonly LabelBatchEvent[] = []): Promise<RecordLinks> {
  const [scans, boxes, pallets, labelLinks] = await Promise.all([
    readEvidenceLinksEach(db, "items", records.scans.map((s, index) => ({ recordId: s.row, index }))),
    readEvidenceLinksEach(db, "boxes", records.boxes.map((b, index) => ({ recordId: b.record.boxId, index }))),
    readEvidenceLinksEach(db, "pallets", records.pallets.map((p, index) => ({ recordId: p.record.palletId, index }))),
    readEvidenceLinksEach(db, "productLabelEvents", labels.map((l, index) => ({ recordId: l.event.eventId, index }))),
  ]);
  return { scans, boxes, pallets, labels: labelLinks };
}

const linksOf = (each: RecordLinks): GrantLink[] => [...each.scans, ...each.boxes, ...each.pallets, ...each.labels].flatMap((l) => l.links);

/**
 * The mode of a new batch: the first record asked (scans, then boxes, then
 * pallets) fixes it, and each list is cut before its first record of the
 * other mode. Box and pallet exceptions go with either mode. Answers the
 * cut records, whether they travel as evidence, and their links.
 */
export async function chooseEvidenceMode(
  db: EvidenceReadDb,
  records: SyncRecords,
): Promise<{ records: SyncRecords; evidence: boolean; links: GrantLink[]; decided: boolean }> {
  const each = await recordLinks(db, records);
  const first = each.scans[0] ?? each.boxes[0] ?? each.pallets[0];
  const evidence = first?.negotiated ?? false;
  const same = (list: EvidenceLinks[]) => (i: number) => list[i]!.negotiated === evidence;
  const cut = {
    ...records,
    scans: leadingRun(records.scans, same(each.scans)),
    boxes: leadingRun(records.boxes, same(each.boxes)),
    pallets: leadingRun(records.pallets, same(each.pallets)),
  };
  const decided = first !== undefined;
  if (!evidence) return { records: cut, evidence, links: [], decided };
  const kept = {
    scans: each.scans.slice(0, cut.scans.length),
    boxes: each.boxes.slice(0, cut.boxes.length),
    pallets: each.pallets.slice(0, cut.pallets.length),
    labels: [],
  };
  return { records: cut, evidence, links: linksOf(kept), decided };
}

/**
 * The label events of a new batch cut to its mode: asked after the scans,
 * boxes and pallets, so they fix the mode only when none of those came
 * first (`decided` false); the list is cut before its first event of the
 * other mode.
 */
export async function chooseLabelMode(
  db: EvidenceReadDb,
  labels: LabelBatchEvent[],
  decided: boolean,
  evidence: boolean,
): Promise<{ labels: LabelBatchEvent[]; evidence: boolean }> {
  if (labels.length === 0) return { labels, evidence };
  const each = (await recordLinks(db, { scans: [], boxes: [], exceptions: [], pallets: [], palletExceptions: [] }, labels)).labels;
  const mode = decided ? evidence : each[0]!.negotiated;
  return { labels: leadingRun(labels, (i) => each[i]!.negotiated === mode), evidence: mode };
}

/** The links of every record of an evidence batch, label events included. */
export async function evidenceLinksOf(db: EvidenceReadDb, records: SyncRecords, labels: readonly LabelBatchEvent[] = []): Promise<GrantLink[]> {
  return linksOf(await recordLinks(db, records, labels));
}

const SCAN_ROWS = `SELECT id, shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, box_id, operator_id,
  replay_event_id, replay_origin
FROM outbox WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id`;

type R = Record<string, unknown>;
const t = (v: unknown): string | null => (v === null || v === undefined ? null : String(v));

/** The checkpoint of a new evidence batch: its scan rows as stored, its ceilings, boxes, pallets and label events. */
export async function evidenceCheckpoint(
  db: EvidenceReadDb,
  records: SyncRecords,
  ceilings: SyncCeilings,
  labels: readonly LabelEvent[] = [],
): Promise<EvidenceCheckpoint> {
  const rows = records.scans.length === 0 ? [] : await db.all<R>(SCAN_ROWS, [JSON.stringify(records.scans.map((s) => s.row))]);
  const orNone = (list: unknown[], value: number) => (list.length === 0 ? null : value);
  return {
    scanRows: rows.map((r) => ({
      id: Number(r.id),
      shiftId: String(r.shift_id),
      terminalId: t(r.terminal_id),
      raw: String(r.raw),
      verdict: String(r.verdict),
      scannedAt: String(r.scanned_at),
      codeHash: t(r.code_hash),
      gtin14: t(r.gtin14),
      serial: t(r.serial),
      boxId: t(r.box_id),
      operatorId: t(r.operator_id),
      replayEventId: t(r.replay_event_id),
      replayOrigin: Number(r.replay_origin ?? 0),
    })),
    maxId: orNone(records.scans, ceilings.scan),
    boxCeiling: orNone(records.boxes, ceilings.box),
    exceptionCeiling: orNone(records.exceptions, ceilings.exception),
    palletCeiling: orNone(records.pallets, ceilings.pallet),
    palletExceptionCeiling: orNone(records.palletExceptions, ceilings.palletException),
    labelCeiling: labels.length === 0 ? null : ceilings.productLabel,
    boxes: records.boxes.map((b) => ({ boxId: b.record.boxId, printVerifiedAt: b.record.printVerifiedAt, printSkippedAt: b.record.printSkippedAt })),
    pallets: records.pallets.map((p) => ({ ...p.record, rowid: p.row })),
    labelEvents: [...labels],
  };
}

const isRecord = (v: unknown): v is R => typeof v === "object" && v !== null && !Array.isArray(v);

function requestOf(payload: R, batchId: string): SyncBatchRequest | null {
  if (payload.batchId !== batchId || typeof payload.serialsLeft !== "number") return null;
  const lists = Array.isArray(payload.productLabelEvents) ? ["items", "boxes", "exceptions"] : ["items", "boxes", "exceptions", "pallets", "palletExceptions"];
  for (const list of lists) if (!Array.isArray(payload[list])) return null;
  return payload as unknown as SyncBatchRequest;
}

/**
 * The pinned evidence of a stored batch as the batch to send and apply:
 * the pinned payload, and ceilings, boxes and scan rows from its
 * checkpoint. Null when nothing is pinned for the batch yet.
 */
export async function pinnedEvidenceBatch(db: EvidenceReadDb, generation: CredentialGeneration, batchId: string): Promise<PinnedSyncBatch | null> {
  const pin = await readEvidencePin(db, generation, scansDeliveryKey(batchId));
  if (!pin) return null;
  const checkpoint = pendingSyncBatchSchema.safeParse(pin.checkpoint);
  const request = isRecord(pin.envelope.payload) ? requestOf(pin.envelope.payload, batchId) : null;
  if (!checkpoint.success || !request) throw new Error(EVIDENCE_QUEUE_IDENTITY_CHANGED);
  const c = checkpoint.data;
  const ceilings: SyncCeilings = {
    scan: c.maxId ?? 0,
    box: c.boxCeiling ?? 0,
    exception: c.exceptionCeiling ?? 0,
    pallet: c.palletCeiling ?? 0,
    palletException: c.palletExceptionCeiling ?? 0,
    productLabel: c.labelCeiling ?? 0,
  };
  return { request, ceilings, evidence: { links: [], checkpoint: c } };
}

export interface EvidenceSendInput {
  db: SyncDb;
  client: Pick<StationApiClient, "post">;
  generation: CredentialGeneration;
  batch: PinnedSyncBatch & { evidence: EvidenceBatchPart };
}

/**
 * Sends an evidence batch and answers the native result with the batch as
 * pinned (the pin, not the caller's copy, is what was sent) and the
 * credential that pinned it.
 */
const pinInputOf = (batch: PinnedSyncBatch & { evidence: EvidenceBatchPart }) => ({
  key: scansDeliveryKey(batch.request.batchId),
  path: EVIDENCE_SCANS_PATH,
  batchId: batch.request.batchId,
  payload: batch.request as unknown as Record<string, unknown>,
  links: batch.evidence.links,
  checkpoint: batch.evidence.checkpoint,
});

/**
 * The pin of a new evidence batch, to commit with the batch's identifier
 * and ceilings: the envelope pinned there is the stored batch, so the
 * request, its links and checkpoint are written once, not once for the
 * batch and again for the pin.
 */
export function evidenceBatchPinStatement(ownership: string, batch: PinnedSyncBatch & { evidence: EvidenceBatchPart }): AtomicStatementInput {
  return evidencePinStatement(ownership, pinInputOf(batch));
}

export async function sendEvidenceBatch(input: EvidenceSendInput): Promise<{ result: unknown; batch: PinnedSyncBatch; pinnedBy: string }> {
  const { batch } = input;
  const batchId = batch.request.batchId;
  const result = await deliverPinnedEvidence({ exec: input.db, client: input.client, generation: input.generation, ...pinInputOf(batch) });
  const pin = await readEvidencePin(input.db, input.generation, scansDeliveryKey(batchId));
  const pinned = await pinnedEvidenceBatch(input.db, input.generation, batchId);
  if (!pin || !pinned) throw new Error(EVIDENCE_QUEUE_IDENTITY_CHANGED);
  return { result, batch: pinned, pinnedBy: pin.credentialOwnership };
}

// A sent row, compared column by column with the one stored under its id;
// the sent rows travel as one JSON list (?1).
const SAME_ROW = `o.id = json_extract(j.value, '$.id')
  AND o.shift_id IS json_extract(j.value, '$.shiftId')
  AND o.terminal_id IS json_extract(j.value, '$.terminalId')
  AND o.raw IS json_extract(j.value, '$.raw')
  AND o.verdict IS json_extract(j.value, '$.verdict')
  AND o.scanned_at IS json_extract(j.value, '$.scannedAt')
  AND o.code_hash IS json_extract(j.value, '$.codeHash')
  AND o.gtin14 IS json_extract(j.value, '$.gtin14')
  AND o.serial IS json_extract(j.value, '$.serial')
  AND o.box_id IS json_extract(j.value, '$.boxId')
  AND o.operator_id IS json_extract(j.value, '$.operatorId')
  AND o.replay_event_id IS json_extract(j.value, '$.replayEventId')
  AND o.replay_origin IS json_extract(j.value, '$.replayOrigin')`;

const QUEUE_STATE = `SELECT
  (SELECT COUNT(*) FROM outbox WHERE id IN (SELECT json_extract(value, '$.id') FROM json_each(?1))) AS present,
  (SELECT COUNT(*) FROM json_each(?1) j WHERE EXISTS (SELECT 1 FROM outbox o WHERE ${SAME_ROW})) AS same`;

const DELETE_SENT = `DELETE FROM outbox WHERE id IN (
  SELECT o.id FROM json_each(?) j JOIN outbox o ON ${SAME_ROW}
)`;

/**
 * The statements that clear a delivered evidence batch, to run through the
 * owner transaction. Fails with "station evidence queue identity changed"
 * when a sent scan is still queued but no longer what was sent; a change
 * made after this check refuses the whole batch through its row count.
 */
export async function evidenceClearStatements(
  db: EvidenceReadDb,
  batch: PinnedSyncBatch,
  ackedAt: string,
  beforeKeys: readonly AtomicStatementInput[] = [],
): Promise<AtomicStatementInput[]> {
  const rows = batch.evidence?.checkpoint.scanRows ?? [];
  const [first, ...rest] = clearBatchStatements({ ...batch, request: { ...batch.request, items: [] } }, ackedAt, beforeKeys);
  if (rows.length === 0) return [first!, ...rest];
  const sent = JSON.stringify(rows);
  const state = (await db.all<{ present: number; same: number }>(QUEUE_STATE, [sent]))[0];
  const present = Number(state?.present ?? 0);
  if (present !== Number(state?.same ?? 0)) throw new Error(EVIDENCE_QUEUE_IDENTITY_CHANGED);
  return [first!, { sql: DELETE_SENT, values: [sent], expectedChanges: present }, ...rest];
}

/** Evidence failures that sending again cannot heal: the engine shows itself stuck. */
export function isEvidenceStuck(err: unknown): boolean {
  if (!(err instanceof Error)) return false;
  if (err.message === EVIDENCE_QUEUE_IDENTITY_CHANGED) return true;
  return isEvidenceFailure(err) && !TRANSIENT_EVIDENCE_FAILURES.includes(err.message);
}

// The credential being sealed or a write that did not land: the next run
// (or the next credential's engine) goes on from what is stored.
const TRANSIENT_EVIDENCE_FAILURES: readonly string[] = [
  EVIDENCE_TEXT.ownerRetired,
  EVIDENCE_TEXT.ownerMissing,
  EVIDENCE_TEXT.receiptNotDurable,
  EVIDENCE_TEXT.transactionUnavailable,
];
