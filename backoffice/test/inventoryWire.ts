import { createHash, randomUUID } from "node:crypto";
import { expect } from "vitest";

// The station's strict reading of the inventory answers, written from the
// record tables on its side of the wire: unknown keys refused, every type
// and rule checked. Digests are rebuilt here key by key, apart from the
// server's own code, so a changed key order on either side shows.

type Json = Record<string, any>;

const UUID_ANY = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;
const UUID_LOWER = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const HEX64 = /^[0-9a-f]{64}$/;
const DATE = /^\d{4}-\d{2}-\d{2}$/;
const DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;
const DATE_TIME_Z = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$/;
const PROGRESS_CURSOR = /^[1-9]\d*:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const sha = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

function keys(record: unknown, exact: string[], at: string): asserts record is Json {
  expect(typeof record === "object" && record !== null && !Array.isArray(record), `${at} is a record`).toBe(true);
  expect(Object.keys(record as Json).sort(), `${at} keys`).toEqual([...exact].sort());
}
const isInt = (v: unknown, min: number) => typeof v === "number" && Number.isSafeInteger(v) && v >= min;
const isText = (v: unknown) => typeof v === "string" && v.length > 0;
const textOrNull = (v: unknown) => v === null || isText(v);
const uuidAny = (v: unknown) => typeof v === "string" && (UUID_ANY.test(v) || v === "00000000-0000-0000-0000-000000000000");

export function checkTask(t: unknown, at = "task"): Json {
  keys(t, ["inventoryId", "inventoryNumber", "productName", "productPrintName", "mode", "lineId", "lineName", "productionDateFrom", "productionDateTo"], at);
  expect(uuidAny(t.inventoryId) && uuidAny(t.lineId), `${at} ids`).toBe(true);
  expect(isText(t.inventoryNumber) && isText(t.productName) && isText(t.lineName) && textOrNull(t.productPrintName), `${at} texts`).toBe(true);
  expect(["check", "repack"]).toContain(t.mode);
  expect(DATE.test(t.productionDateFrom) && DATE.test(t.productionDateTo) && t.productionDateFrom <= t.productionDateTo, `${at} dates`).toBe(true);
  return t;
}

export function checkTaskList(body: unknown): Json[] {
  keys(body, ["items"], "task list");
  expect(Array.isArray(body.items)).toBe(true);
  return body.items.map((t: unknown, i: number) => checkTask(t, `items[${i}]`));
}

export function checkResolved(body: unknown): Json {
  keys(body, ["task", "deviceLineId", "requiresDifferentLineConfirmation"], "resolved task");
  checkTask(body.task);
  expect(body.deviceLineId === null || uuidAny(body.deviceLineId)).toBe(true);
  expect(body.requiresDifferentLineConfirmation).toBe(body.deviceLineId !== body.task.lineId);
  return body;
}

export function checkManifest(m: unknown): Json {
  keys(
    m,
    [
      "inventoryId", "snapshotId", "productId", "lineId", "inventoryNumber", "productName", "lineName", "snapshotRevision", "snapshotFixedAt",
      "combinedDigest", "contentDigest", "codeCount", "productPrintName", "egaisCode", "shelfLifeDays", "gtin14", "boxCapacity", "mode",
      "productionDateFrom", "productionDateTo", "boxLabelTemplate", "limits", "sscc", "ssccRevokedFrom", "ssccRevokedBlocks",
    ],
    "manifest",
  );
  for (const k of ["inventoryId", "snapshotId", "productId", "lineId"]) expect(uuidAny(m[k]), k).toBe(true);
  for (const k of ["inventoryNumber", "productName", "lineName"]) expect(isText(m[k]), k).toBe(true);
  expect(m.snapshotRevision).toBe(1);
  expect(m.snapshotFixedAt).toMatch(DATE_TIME_Z);
  expect(m.combinedDigest).toMatch(HEX64);
  expect(m.contentDigest).toMatch(HEX64);
  expect(isInt(m.codeCount, 0)).toBe(true);
  expect(textOrNull(m.productPrintName) && textOrNull(m.egaisCode)).toBe(true);
  expect(m.shelfLifeDays === null || isInt(m.shelfLifeDays, 1)).toBe(true);
  expect(m.gtin14).toMatch(/^\d{14}$/);
  expect(isInt(m.boxCapacity, 1)).toBe(true);
  expect(["check", "repack"]).toContain(m.mode);
  expect(m.productionDateFrom <= m.productionDateTo).toBe(true);
  expect(m.limits).toStrictEqual({ codePageSize: 200, eventBatchSize: 100, progressPageSize: 200 });
  if (m.boxLabelTemplate !== null) {
    keys(m.boxLabelTemplate, ["id", "name", "spec"], "boxLabelTemplate");
    expect(uuidAny(m.boxLabelTemplate.id) && isText(m.boxLabelTemplate.name)).toBe(true);
  }
  if (m.sscc !== null) {
    const b = m.sscc;
    keys(b, ["allocationOrder", "issuerPrefix", "extensionDigit", "fromSerial", "toSerial", "consumedThroughSerial"], "sscc");
    expect(isInt(b.allocationOrder, 1) && /^\d{9}$/.test(b.issuerPrefix) && isInt(b.extensionDigit, 0) && b.extensionDigit <= 9).toBe(true);
    expect(isInt(b.fromSerial, 0) && isInt(b.toSerial, 0) && b.fromSerial <= b.toSerial).toBe(true);
    expect(b.consumedThroughSerial === null || (isInt(b.consumedThroughSerial, 0) && b.consumedThroughSerial >= b.fromSerial && b.consumedThroughSerial <= b.toSerial)).toBe(true);
  }
  if (m.mode === "check") expect(m.boxLabelTemplate === null && m.sscc === null && m.ssccRevokedFrom.length === 0 && m.ssccRevokedBlocks.length === 0).toBe(true);
  else expect(m.boxLabelTemplate !== null && m.sscc !== null).toBe(true);
  const from: number[] = m.ssccRevokedFrom;
  from.forEach((v, i) => expect(isInt(v, 0) && (i === 0 || from[i - 1]! < v) && v !== m.sscc?.fromSerial).toBe(true));
  const blocks: Json[] = m.ssccRevokedBlocks;
  blocks.forEach((b, i) => {
    keys(b, ["allocationOrder", "fromSerial", "toSerial"], "revoked block");
    expect(b.fromSerial <= b.toSerial && (i === 0 || blocks[i - 1]!.allocationOrder < b.allocationOrder) && b.allocationOrder < m.sscc.allocationOrder).toBe(true);
  });
  return m;
}

const CODE_KEYS = ["codeHash", "canonicalRaw", "gtin14", "serial", "sourceStatus", "sourceState", "sourceProductionDate", "parentSscc", "expected", "protected"];

function codeJson(c: Json): string {
  return `{${CODE_KEYS.map((k) => `${JSON.stringify(k)}:${JSON.stringify(c[k])}`).join(",")}}`;
}

export function contentDigestOf(codes: Json[]): string {
  return sha(`{"version":1,"items":[${codes.map(codeJson).join(",")}]}`);
}

export function checkCodePage(p: unknown, manifest: Json, cursor: string | null): Json {
  keys(p, ["snapshotId", "snapshotRevision", "snapshotFixedAt", "combinedDigest", "contentDigest", "cursor", "items", "nextCursor", "pageDigest"], "code page");
  expect(p.snapshotId).toBe(manifest.snapshotId);
  expect(p.snapshotRevision).toBe(1);
  expect([p.snapshotFixedAt, p.combinedDigest, p.contentDigest]).toEqual([manifest.snapshotFixedAt, manifest.combinedDigest, manifest.contentDigest]);
  expect(p.cursor).toBe(cursor);
  expect(p.items.length).toBeLessThanOrEqual(200);
  let previous = cursor ?? "";
  for (const c of p.items as Json[]) {
    keys(c, CODE_KEYS, "code");
    expect(c.codeHash).toMatch(HEX64);
    expect(c.codeHash > previous).toBe(true);
    previous = c.codeHash;
    const gs = c.canonicalRaw.indexOf("\u001d");
    const serial = c.canonicalRaw.slice(18, gs < 0 ? undefined : gs);
    expect(c.canonicalRaw.slice(0, 18)).toBe(`01${c.gtin14}21`);
    expect([serial, c.gtin14, sha(`01${c.gtin14}21${serial}`)]).toEqual([c.serial, manifest.gtin14, c.codeHash]);
    expect(["EMITTED", "INTRODUCED", "APPLIED", "RETIRED", "WRITTEN_OFF", "DISAGGREGATION"]).toContain(c.sourceStatus);
    expect(c.parentSscc === null || /^\d{18}$/.test(c.parentSscc)).toBe(true);
    const moving = c.sourceState === "MOVING_BY_UD";
    const date = c.sourceProductionDate;
    const expected = !moving && c.sourceStatus === "INTRODUCED" && date !== null && date >= manifest.productionDateFrom && date <= manifest.productionDateTo;
    expect([c.expected, c.protected], c.codeHash).toEqual([expected, moving]);
  }
  if (p.nextCursor !== null) expect(p.nextCursor).toBe(p.items[p.items.length - 1]?.codeHash);
  const digest = sha(
    `{"version":1,"snapshotId":${JSON.stringify(p.snapshotId)},"snapshotFixedAt":${JSON.stringify(p.snapshotFixedAt)},"contentDigest":${JSON.stringify(p.contentDigest)},` +
      `"cursor":${JSON.stringify(p.cursor)},"items":[${p.items.map(codeJson).join(",")}],"nextCursor":${JSON.stringify(p.nextCursor)}}`,
  );
  expect(p.pageDigest).toBe(digest);
  return p;
}

// ---- events and batches -----------------------------------------------------------

const EVENT_KEYS = ["eventId", "deviceSequence", "operatorId", "scannedAt", "kind", "normalizedIdentity", "codeHash", "canonicalRaw", "activeProductionDate", "localVerdict"];
const ACTION_KEYS: Record<string, string[]> = {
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

const fields = (record: Json, list: string[]) => list.map((k) => `${JSON.stringify(k)}:${JSON.stringify(record[k])}`).join(",");

function eventJson(e: Json): string {
  const repack = e.repack === undefined ? "" : `,"repack":{${fields(e.repack, ACTION_KEYS[e.repack.action]!)}}`;
  return `{${fields(e, EVENT_KEYS)}${repack}}`;
}

export function batchDigestOf(b: Json): string {
  return sha(
    `{"snapshotId":${JSON.stringify(b.snapshotId)},"snapshotRevision":${b.snapshotRevision},"sequenceCeiling":${b.sequenceCeiling},` +
      `"pendingEventCount":${b.pendingEventCount},"openBoxCount":${b.openBoxCount},"events":[${b.events.map(eventJson).join(",")}]}`,
  );
}

export interface EventInput {
  sequence: number;
  kind?: "item" | "known_box" | "old_box" | "repack_action";
  codeHash?: string | null;
  raw?: string | null;
  identity?: string;
  verdict?: string;
  date?: string | null;
  scannedAt?: string;
  operatorId: string;
  eventId?: string;
  repack?: Json;
}

/** An event as a station sends it; an item unless told, its identity from its kind. */
export function event(input: EventInput): Json {
  const kind = input.kind ?? "item";
  const raw = input.raw ?? null;
  const codeHash = input.codeHash ?? null;
  const identity = input.identity ?? (kind === "item" ? `item:${codeHash}` : kind === "repack_action" ? `repack_action:${input.repack?.action}:${input.repack?.boxId}` : `${kind}:${raw}`);
  const e: Json = {
    eventId: input.eventId ?? randomUUID(),
    deviceSequence: input.sequence,
    operatorId: input.operatorId,
    scannedAt: input.scannedAt ?? `2026-03-01T08:00:${String(input.sequence % 60).padStart(2, "0")}.125+03:00`,
    kind,
    normalizedIdentity: identity,
    codeHash,
    canonicalRaw: raw,
    activeProductionDate: input.date === undefined ? null : input.date,
    localVerdict: input.verdict ?? (kind === "repack_action" ? "repack-action" : "expected"),
  };
  if (input.repack) e.repack = input.repack;
  return e;
}

export function batch(snapshotId: string, events: Json[], change: Json = {}): Json {
  const body: Json = {
    batchId: randomUUID(),
    payloadDigest: "",
    snapshotId,
    snapshotRevision: 1,
    sequenceCeiling: events[events.length - 1]?.deviceSequence ?? 1,
    pendingEventCount: 0,
    openBoxCount: 0,
    events,
    ...change,
  };
  if (change.payloadDigest === undefined) body.payloadDigest = batchDigestOf(body);
  return body;
}

// ---- answers ----------------------------------------------------------------------

const STATUS_REASONS: Record<string, string[]> = {
  applied: ["CLAIM_APPLIED"],
  duplicate: ["CLAIM_LOST"],
  replay: ["BATCH_REPLAY"],
  rejected: ["INVENTORY_EVENT_REJECTED"],
  quarantined: ["INVENTORY_CLOSED", "INVENTORY_COMPLETED"],
};

function checkWinner(w: unknown, at: string): asserts w is Json {
  keys(w, ["codeHash", "eventId", "deviceId", "scannedAt"], at);
  expect(w.codeHash).toMatch(HEX64);
  expect(w.eventId).toMatch(UUID_LOWER);
  expect(w.deviceId).toMatch(UUID_LOWER);
  expect(w.scannedAt).toMatch(DATE_TIME);
}

/** The batch answer by its record, its outcome rules and the cross-check against the request. */
export function checkBatchResponse(r: unknown, request: Json, inventoryId: string, deviceId: string): Json {
  keys(r, ["inventoryId", "snapshotId", "snapshotRevision", "batchId", "payloadDigest", "sequenceCeiling", "resultRevision", "outcomes"], "batch answer");
  expect([r.inventoryId, r.snapshotId, r.snapshotRevision, r.batchId, r.payloadDigest, r.sequenceCeiling]).toEqual([
    inventoryId, request.snapshotId, 1, request.batchId, request.payloadDigest, request.sequenceCeiling,
  ]);
  expect(isInt(r.resultRevision, 0)).toBe(true);
  expect(r.outcomes.length).toBe(request.events.length);
  const events = new Map<string, Json>(request.events.map((e: Json) => [e.eventId, e]));
  const seen = new Set<string>();
  let claimsInAll = 0;
  for (const o of r.outcomes as Json[]) {
    keys(o, ["eventId", "status", "reasonCode", "claimedCount", "conflictCount", "claims"], "outcome");
    const e = events.get(o.eventId);
    expect(e, "outcome of a request event").toBeDefined();
    expect(seen.has(o.eventId)).toBe(false);
    seen.add(o.eventId);
    expect(STATUS_REASONS[o.status]).toContain(o.reasonCode);
    const hashes = new Set<string>();
    for (const c of o.claims as Json[]) {
      keys(c, ["codeHash", "status", "winner"], "claim");
      checkWinner(c.winner, "winner");
      expect(c.winner.codeHash).toBe(c.codeHash);
      expect(hashes.has(c.codeHash)).toBe(false);
      hashes.add(c.codeHash);
      if (c.status === "claimed") {
        expect(c.winner.eventId).toBe(o.eventId);
        expect([c.winner.scannedAt, c.winner.deviceId]).toEqual([e!.scannedAt, deviceId]);
      } else {
        expect(c.status).toBe("duplicate");
        expect(c.winner.eventId).not.toBe(o.eventId);
      }
    }
    claimsInAll += o.claims.length;
    const claimed = o.claims.filter((c: Json) => c.status === "claimed").length;
    expect([o.claimedCount, o.conflictCount]).toEqual([claimed, o.claims.length - claimed]);
    if (o.status === "applied" && o.claims.length > 0) expect(claimed).toBeGreaterThan(0);
    if (o.status === "duplicate") expect(claimed === 0 && o.conflictCount > 0).toBe(true);
    if (o.status === "rejected" || o.status === "quarantined") expect(o.claims).toEqual([]);
    if (["applied", "replay", "duplicate"].includes(o.status)) {
      if (e!.kind === "item") expect(o.claims.map((c: Json) => c.codeHash)).toEqual([e!.codeHash]);
      if (e!.kind === "old_box") expect(o.claims).toEqual([]);
      if (o.status === "applied" && claimed === 0) expect(["old_box", "repack_action"]).toContain(e!.kind);
    }
  }
  expect(claimsInAll).toBeLessThanOrEqual(10_000);
  return r;
}

/** A progress page by its record and the station's check against what it asked. */
export function checkProgressPage(p: unknown, inventoryId: string, snapshotId: string, cursor: string | null, minRevision = 0): Json {
  keys(p, ["inventoryId", "snapshotId", "snapshotRevision", "cursor", "resultRevision", "items", "nextCursor"], "progress page");
  expect([p.inventoryId, p.snapshotId, p.snapshotRevision, p.cursor]).toEqual([inventoryId, snapshotId, 1, cursor]);
  expect(isInt(p.resultRevision, minRevision)).toBe(true);
  expect(p.items.length).toBeLessThanOrEqual(200);
  let previous: [number, string] | null = cursor === null ? null : [Number(cursor.split(":")[0]), cursor.slice(cursor.indexOf(":") + 1)];
  for (const item of p.items as Json[]) {
    const base = ["id", "revision", "correctedAt", "kind"];
    if (item.kind === "claim" || item.kind === "correction") {
      keys(item, [...base, "codeHash", "classification", "observedProductionDate", "winner"], "claim item");
      expect(item.codeHash).toMatch(HEX64);
      expect(["expected", "protected", "ineligible", "unknown", "voided"]).toContain(item.classification);
      expect(item.observedProductionDate === null || DATE.test(item.observedProductionDate)).toBe(true);
      if (item.winner !== null) {
        checkWinner(item.winner, "progress winner");
        expect(item.winner.codeHash).toBe(item.codeHash);
      }
    } else if (item.kind === "remove_item") {
      keys(item, [...base, "boxId", "resultId", "codeHash", "ownerDeviceId", "removedAt"], "remove_item");
      expect(item.boxId).toMatch(UUID_LOWER);
      expect(item.resultId).toMatch(UUID_LOWER);
      expect(item.codeHash).toMatch(HEX64);
      expect(item.ownerDeviceId).toMatch(UUID_LOWER);
      expect(item.removedAt).toMatch(DATE_TIME);
    } else {
      expect(["invalidate_box", "reprint"]).toContain(item.kind);
      keys(item, [...base, "boxId", "ownerDeviceId"], item.kind);
      expect(item.boxId).toMatch(UUID_LOWER);
      expect(item.ownerDeviceId).toMatch(UUID_LOWER);
    }
    expect(item.id).toMatch(UUID_LOWER);
    expect(isInt(item.revision, 1) && item.revision <= p.resultRevision).toBe(true);
    expect(item.correctedAt).toMatch(DATE_TIME);
    if (previous) expect(item.revision > previous[0] || (item.revision === previous[0] && item.id > previous[1])).toBe(true);
    previous = [item.revision, item.id];
  }
  const last = p.items[p.items.length - 1];
  expect(p.nextCursor).toBe(last ? `${last.revision}:${last.id}` : null);
  if (p.nextCursor !== null) expect(p.nextCursor).toMatch(PROGRESS_CURSOR);
  return p;
}

/** An evidence receipt by its record. */
export function checkReceipt(r: unknown, batchId: string): Json {
  keys(r, ["protocol", "batchId", "outcome", "reason", "receiptId", "reconciliation"], "receipt");
  expect([r.protocol, r.batchId]).toEqual(["offline-grants-v1", batchId]);
  expect(["accepted", "duplicate", "quarantined"]).toContain(r.outcome);
  expect(r.reason === null || typeof r.reason === "string").toBe(true);
  expect(r.receiptId).toMatch(UUID_ANY);
  keys(r.reconciliation, ["status", "statusCode", "result"], "reconciliation");
  expect(["applied", "rejected", "not_applied"]).toContain(r.reconciliation.status);
  return r;
}
