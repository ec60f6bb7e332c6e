import { createHash } from "node:crypto";

// The records of the inventory exchange as this server writes and reads
// them: snapshot codes, event batches with their repack actions, and the
// digests that bind them. Every digest is SHA-256 over compact JSON whose
// keys are written in one fixed order (not sorted), so each record is
// rebuilt key by key before it is hashed.

export const INVENTORY_LIMITS = { codePageSize: 200, eventBatchSize: 100, progressPageSize: 200 } as const;
export const MAX_CLAIMS_PER_ANSWER = 10_000;

export type SourceStatus = "EMITTED" | "INTRODUCED" | "APPLIED" | "RETIRED" | "WRITTEN_OFF" | "DISAGGREGATION";
export const SOURCE_STATUSES: readonly SourceStatus[] = ["EMITTED", "INTRODUCED", "APPLIED", "RETIRED", "WRITTEN_OFF", "DISAGGREGATION"];
export const MOVING_BY_UD = "MOVING_BY_UD";

export interface InventorySnapshotCode {
  codeHash: string;
  canonicalRaw: string;
  gtin14: string;
  serial: string;
  sourceStatus: SourceStatus;
  sourceState: string | null;
  sourceProductionDate: string | null;
  parentSscc: string | null;
  expected: boolean;
  protected: boolean;
}

export type EventKind = "item" | "known_box" | "old_box" | "repack_action";
export type LocalVerdict = "expected" | "protected" | "known-ineligible" | "unknown" | "duplicate" | "repack-action";

export type RepackAction =
  | { action: "open-box"; boxId: string; oldSscc: string; newSscc: string; capacity: number; productionDate: string }
  | { action: "add-item"; boxId: string; itemId: string; position: number; closeBox: boolean }
  | { action: "remove-last"; boxId: string; itemId: string; changedAt: string }
  | { action: "clear-box"; boxId: string; changedAt: string }
  | { action: "close-incomplete"; boxId: string; changedAt: string }
  | { action: "change-date"; boxId: string; productionDate: string; changedAt: string }
  | { action: "resolve-conflict"; boxId: string; reason: "claim-lost"; changedAt: string }
  | {
      action: "print-outcome" | "reprint-outcome";
      boxId: string;
      sscc: string;
      attemptId: string;
      attemptNumber: number;
      result: "printed" | "failed";
      errorCode: string | null;
      attemptedAt: string;
      completedAt: string;
    };

export interface InventoryEvent {
  eventId: string;
  deviceSequence: number;
  operatorId: string;
  scannedAt: string;
  kind: EventKind;
  normalizedIdentity: string;
  codeHash: string | null;
  canonicalRaw: string | null;
  activeProductionDate: string | null;
  localVerdict: LocalVerdict;
  repack?: RepackAction;
}

export interface InventoryEventBatch {
  batchId: string;
  payloadDigest: string;
  snapshotId: string;
  snapshotRevision: 1;
  sequenceCeiling: number;
  pendingEventCount: number;
  openBoxCount: number;
  events: InventoryEvent[];
}

// The keys of each repack action in the order the digest writes them.
export const REPACK_KEYS: Record<RepackAction["action"], readonly string[]> = {
  "open-box": ["action", "boxId", "oldSscc", "newSscc", "capacity", "productionDate"],
  "add-item": ["action", "boxId", "itemId", "position", "closeBox"],
  "remove-last": ["action", "boxId", "itemId", "changedAt"],
  "clear-box": ["action", "boxId", "changedAt"],
  "close-incomplete": ["action", "boxId", "changedAt"],
  "change-date": ["action", "boxId", "productionDate", "changedAt"],
  "resolve-conflict": ["action", "boxId", "reason", "changedAt"],
  "print-outcome": ["action", "boxId", "sscc", "attemptId", "attemptNumber", "result", "errorCode", "attemptedAt", "completedAt"],
  "reprint-outcome": ["action", "boxId", "sscc", "attemptId", "attemptNumber", "result", "errorCode", "attemptedAt", "completedAt"],
};

const CODE_KEYS = ["codeHash", "canonicalRaw", "gtin14", "serial", "sourceStatus", "sourceState", "sourceProductionDate", "parentSscc", "expected", "protected"] as const;
const EVENT_KEYS = ["eventId", "deviceSequence", "operatorId", "scannedAt", "kind", "normalizedIdentity", "codeHash", "canonicalRaw", "activeProductionDate", "localVerdict"] as const;
const BATCH_KEYS = ["batchId", "payloadDigest", "snapshotId", "snapshotRevision", "sequenceCeiling", "pendingEventCount", "openBoxCount", "events"] as const;
const ERROR_CODES = ["template_missing", "printer_unconfigured", "render_failed", "transport_failed", "persistence_failed"];
const VERDICTS: readonly LocalVerdict[] = ["expected", "protected", "known-ineligible", "unknown", "duplicate", "repack-action"];
const KINDS: readonly EventKind[] = ["item", "known_box", "old_box", "repack_action"];

type Json = Record<string, unknown>;

function ordered(record: Json, keys: readonly string[]): Json {
  const out: Json = {};
  for (const k of keys) out[k] = record[k];
  return out;
}

export const sha256Hex = (text: string): string => createHash("sha256").update(text, "utf8").digest("hex");

export function orderedCode(code: InventorySnapshotCode): Json {
  return ordered(code as unknown as Json, CODE_KEYS);
}

/** The digest of a whole snapshot's codes, which must already ascend by hash. */
export function contentDigest(codes: readonly InventorySnapshotCode[]): string {
  for (let i = 1; i < codes.length; i++) {
    if (!(codes[i - 1]!.codeHash < codes[i]!.codeHash)) throw new Error("Inventory snapshot content requires strict code-hash order");
  }
  return sha256Hex(JSON.stringify({ version: 1, items: codes.map(orderedCode) }));
}

export function pageDigest(page: {
  snapshotId: string;
  snapshotFixedAt: string;
  contentDigest: string;
  cursor: string | null;
  items: readonly InventorySnapshotCode[];
  nextCursor: string | null;
}): string {
  return sha256Hex(
    JSON.stringify({
      version: 1,
      snapshotId: page.snapshotId,
      snapshotFixedAt: page.snapshotFixedAt,
      contentDigest: page.contentDigest,
      cursor: page.cursor,
      items: page.items.map(orderedCode),
      nextCursor: page.nextCursor,
    }),
  );
}

/** This server's digest of a snapshot as a whole: its identity, fixation and content. */
export function combinedDigest(s: { inventoryId: string; snapshotId: string; snapshotFixedAt: string; contentDigest: string; codeCount: number }): string {
  return sha256Hex(
    JSON.stringify({ version: 1, inventoryId: s.inventoryId, snapshotId: s.snapshotId, snapshotFixedAt: s.snapshotFixedAt, contentDigest: s.contentDigest, codeCount: s.codeCount }),
  );
}

export function orderedEvent(event: InventoryEvent): Json {
  const out = ordered(event as unknown as Json, EVENT_KEYS);
  if (event.repack !== undefined) out.repack = ordered(event.repack as unknown as Json, REPACK_KEYS[event.repack.action]);
  return out;
}

/** The digest of a batch without its `batchId` and `payloadDigest`. */
export function batchDigest(batch: Omit<InventoryEventBatch, "batchId" | "payloadDigest">): string {
  return sha256Hex(
    JSON.stringify({
      snapshotId: batch.snapshotId,
      snapshotRevision: batch.snapshotRevision,
      sequenceCeiling: batch.sequenceCeiling,
      pendingEventCount: batch.pendingEventCount,
      openBoxCount: batch.openBoxCount,
      events: batch.events.map(orderedEvent),
    }),
  );
}

// ---- strict reading of an event batch -------------------------------------

/** A batch that fails its record: the problem, worded for the refusal. */
export class BatchProblem extends Error {}

const LOWER_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const HEX64 = /^[0-9a-f]{64}$/;
const SSCC = /^\d{18}$/;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;

const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);

export function isLowerUuid(v: unknown): v is string {
  return typeof v === "string" && LOWER_UUID.test(v);
}

/** A real calendar date written YYYY-MM-DD. */
export function isCalendarDate(v: unknown): v is string {
  if (typeof v !== "string") return false;
  const m = DATE.exec(v);
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.toISOString().slice(0, 10) === v;
}

export function isDateTime(v: unknown): v is string {
  return typeof v === "string" && DATE_TIME.test(v) && Number.isFinite(Date.parse(v));
}

const length = (s: string) => [...s].length;
const isText = (v: unknown, min: number, max: number): v is string => typeof v === "string" && length(v) >= min && length(v) <= max;
const isCount = (v: unknown, min: number): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= min;

function exactKeys(record: Json, required: readonly string[], optional: readonly string[], at: string): void {
  for (const k of Object.keys(record)) if (!required.includes(k) && !optional.includes(k)) throw new BatchProblem(`${at}: unknown key ${k.slice(0, 64)}`);
  for (const k of required) if (!(k in record)) throw new BatchProblem(`${at}: ${k} is missing`);
}

function need(ok: boolean, message: string): void {
  if (!ok) throw new BatchProblem(message);
}

function readRepack(value: unknown, at: string): RepackAction {
  need(isRecord(value), `${at} must be an object`);
  const r = value as Json;
  const action = r.action;
  need(typeof action === "string" && Object.prototype.hasOwnProperty.call(REPACK_KEYS, action), `${at}.action is not a repack action`);
  const keys = REPACK_KEYS[action as RepackAction["action"]];
  exactKeys(r, keys, [], at);
  need(isLowerUuid(r.boxId), `${at}.boxId must be a lower-case UUID`);
  for (const k of ["itemId", "attemptId"]) if (keys.includes(k)) need(isLowerUuid(r[k]), `${at}.${k} must be a lower-case UUID`);
  for (const k of ["oldSscc", "newSscc", "sscc"]) if (keys.includes(k)) need(typeof r[k] === "string" && SSCC.test(r[k] as string), `${at}.${k} must be 18 digits`);
  for (const k of ["changedAt", "attemptedAt", "completedAt"]) if (keys.includes(k)) need(isDateTime(r[k]), `${at}.${k} must be a date-time`);
  if (keys.includes("productionDate")) need(isCalendarDate(r.productionDate), `${at}.productionDate must be a date`);
  for (const k of ["capacity", "position", "attemptNumber"]) if (keys.includes(k)) need(isCount(r[k], 1), `${at}.${k} must be a positive integer`);
  if (keys.includes("closeBox")) need(typeof r.closeBox === "boolean", `${at}.closeBox must be a boolean`);
  if (keys.includes("reason")) need(r.reason === "claim-lost", `${at}.reason must be claim-lost`);
  if (keys.includes("result")) {
    need(r.result === "printed" || r.result === "failed", `${at}.result must be printed or failed`);
    need(r.errorCode === null || ERROR_CODES.includes(r.errorCode as string), `${at}.errorCode is not a print error code`);
  }
  return r as unknown as RepackAction;
}

function readEvent(value: unknown, at: string): InventoryEvent {
  need(isRecord(value), `${at} must be an object`);
  const e = value as Json;
  exactKeys(e, EVENT_KEYS, ["repack"], at);
  need(isLowerUuid(e.eventId), `${at}.eventId must be a lower-case UUID`);
  need(isCount(e.deviceSequence, 1), `${at}.deviceSequence must be a positive integer`);
  need(isLowerUuid(e.operatorId), `${at}.operatorId must be a lower-case UUID`);
  need(isDateTime(e.scannedAt), `${at}.scannedAt must be a date-time`);
  need(KINDS.includes(e.kind as EventKind), `${at}.kind is not an event kind`);
  need(isText(e.normalizedIdentity, 1, 1024), `${at}.normalizedIdentity must be a text of 1 to 1024 characters`);
  need(e.codeHash === null || (typeof e.codeHash === "string" && HEX64.test(e.codeHash)), `${at}.codeHash must be 64 hexadecimal digits or null`);
  need(e.canonicalRaw === null || isText(e.canonicalRaw, 1, 2048), `${at}.canonicalRaw must be a text of 1 to 2048 characters or null`);
  need(e.activeProductionDate === null || isCalendarDate(e.activeProductionDate), `${at}.activeProductionDate must be a date or null`);
  need(VERDICTS.includes(e.localVerdict as LocalVerdict), `${at}.localVerdict is not a verdict`);
  const event = e as unknown as InventoryEvent;
  if (e.repack !== undefined) event.repack = readRepack(e.repack, `${at}.repack`);
  need(repackConsistent(event), `${at}.repack: repack mutation mismatch`);
  return event;
}

function repackConsistent(e: InventoryEvent): boolean {
  const r = e.repack;
  if (r === undefined) return e.kind !== "repack_action";
  switch (r.action) {
    case "open-box":
      return e.kind === "old_box" && e.codeHash === null && e.canonicalRaw === r.oldSscc && e.normalizedIdentity === `old_box:${r.oldSscc}`;
    case "add-item":
      return e.kind === "item";
    case "print-outcome":
    case "reprint-outcome":
      return (
        actionShape(e) &&
        e.normalizedIdentity === `repack_action:${r.action}:${r.boxId}:${r.attemptNumber}` &&
        ((r.result === "printed" && r.errorCode === null) || (r.result === "failed" && r.errorCode !== null))
      );
    default:
      return actionShape(e) && e.normalizedIdentity === `repack_action:${r.action}:${r.boxId}`;
  }
}

const actionShape = (e: InventoryEvent) => e.kind === "repack_action" && e.codeHash === null && e.canonicalRaw === null && e.localVerdict === "repack-action";

/** Reads a batch by its record and rules; throws `BatchProblem` naming the first fault. */
export function readInventoryBatch(body: unknown): InventoryEventBatch {
  need(isRecord(body), "a batch is an object");
  const b = body as Json;
  exactKeys(b, BATCH_KEYS, [], "batch");
  need(isText(b.batchId, 1, 128), "batchId must be a text of 1 to 128 characters");
  need(typeof b.payloadDigest === "string" && HEX64.test(b.payloadDigest), "payloadDigest must be 64 lower-case hexadecimal digits");
  need(isLowerUuid(b.snapshotId), "snapshotId must be a lower-case UUID");
  need(b.snapshotRevision === 1, "snapshotRevision must be 1");
  need(isCount(b.sequenceCeiling, 1), "sequenceCeiling must be a positive integer");
  need(isCount(b.pendingEventCount, 0), "pendingEventCount must be an integer from 0");
  need(isCount(b.openBoxCount, 0), "openBoxCount must be an integer from 0");
  const list = b.events;
  need(Array.isArray(list) && list.length >= 1 && list.length <= INVENTORY_LIMITS.eventBatchSize, "events must be a list of 1 to 100 events");
  const events = (list as unknown[]).map((e, i) => readEvent(e, `events[${i}]`));
  need(new Set(events.map((e) => e.eventId)).size === events.length, "duplicate event id");
  need(new Set(events.map((e) => e.deviceSequence)).size === events.length, "duplicate device sequence");
  for (let i = 1; i < events.length; i++) need(events[i - 1]!.deviceSequence < events[i]!.deviceSequence, "events are not ordered");
  need(events[events.length - 1]!.deviceSequence === b.sequenceCeiling, "sequence ceiling mismatch");
  const batch = b as unknown as InventoryEventBatch;
  need(batchDigest(batch) === batch.payloadDigest, "payload digest mismatch");
  return batch;
}

/** Origin class of a snapshot code, as a progress classification. */
export function originClass(code: InventorySnapshotCode): "expected" | "protected" | "ineligible" {
  if (code.sourceState === MOVING_BY_UD || code.protected) return "protected";
  return code.expected ? "expected" : "ineligible";
}

/** The flags a code's source facts give inside the inventory's date window. */
export function sourceFlags(
  facts: { sourceStatus: SourceStatus; sourceState: string | null; sourceProductionDate: string | null },
  window: { from: string; to: string },
): { expected: boolean; protected: boolean } {
  const moving = facts.sourceState === MOVING_BY_UD;
  const date = facts.sourceProductionDate;
  const expected = !moving && facts.sourceStatus === "INTRODUCED" && date !== null && date >= window.from && date <= window.to;
  return { expected, protected: moving };
}

export { HEX64, SSCC as SSCC_PATTERN };
