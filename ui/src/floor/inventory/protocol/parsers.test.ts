// @vitest-environment node
import { describe, expect, it } from "vitest";
import { inventoryBatchDigest } from "./digests";
import { InventoryProtocolError } from "./errors";
import {
  batch,
  batchPayload,
  boxLabelSpec,
  checkManifest,
  hash,
  INVENTORY_ID,
  itemEvent,
  LINE_ID,
  OLD_SSCC,
  oldBoxEvent,
  repackActionEvent,
  repackManifest,
  snapshotCode,
  SNAPSHOT_ID,
  ssccBlock,
  task,
  uuid,
} from "../../../../test/fixtures/floor/inventory/inventoryFixtures";
import {
  parseInventoryBatchResponse,
  parseInventoryCodePage,
  parseInventoryEvent,
  parseInventoryEventBatch,
  parseInventoryLeaveResponse,
  parseInventoryManifest,
  parseInventoryProgressPage,
  parseInventoryTaskList,
  parseRepackAction,
  parseResolvedInventoryTask,
} from "./parsers";
import { inventoryLimits, type InventoryEvent } from "./records";

/** The error a parser throws, so a case can name its message and its problem. */
function failure(run: () => unknown): InventoryProtocolError {
  try {
    run();
  } catch (error) {
    expect(error).toBeInstanceOf(InventoryProtocolError);
    return error as InventoryProtocolError;
  }
  throw new Error("expected the parser to refuse");
}

const problemTexts = (error: InventoryProtocolError) => error.problems.map((p) => p.message).join(" | ");

describe("inventoryLimits", () => {
  it("are the fixed page and batch sizes", () => {
    expect(inventoryLimits).toEqual({ codePageSize: 200, eventBatchSize: 100, progressPageSize: 200 });
  });
});

describe("the task list and the resolved task", () => {
  it("keeps task ids as the server wrote them and reads an absent print name as null", () => {
    const { productPrintName: _omit, ...withoutPrintName } = task();
    const list = parseInventoryTaskList({ items: [withoutPrintName, task({ productPrintName: "Kefir" })] });
    expect(list.items[0]).toMatchObject({ inventoryId: INVENTORY_ID, productPrintName: null });
    expect(list.items[1]?.productPrintName).toBe("Kefir");
  });

  it.each([
    ["an inverted date range", { items: [task({ productionDateFrom: "2026-12-01" })] }, "inventory task production date range is inverted"],
    ["an unknown key", { items: [task({ shelf: 1 })] }, "Unrecognized key"],
    ["an impossible date", { items: [task({ productionDateTo: "2026-02-30" })] }, "not a calendar date"],
    ["an empty product name", { items: [task({ productName: "" })] }, "text must not be empty"],
    ["an unknown mode", { items: [task({ mode: "recount" })] }, "Invalid enum value"],
    ["a nil-variant id", { items: [task({ lineId: "2c3d4e5f-6071-4283-74a5-b6c7d8e9f0a1" })] }, "not a UUID"],
    ["a list under another key", { tasks: [] }, "Required"],
    ["a product name of 4097 characters", { items: [task({ productName: "K".repeat(4097) })] }, "text is too long: at most 4096 characters"],
    ["a line name of 15 MiB", { items: [task({ lineName: "L".repeat(15 * 1024 * 1024) })] }, "text is too long: at most 4096 characters"],
    ["more than 1000 tasks", { items: Array.from({ length: 1001 }, () => task()) }, "list is too long: at most 1000 items"],
  ])("refuses a task list with %s", (_name, value, problem) => {
    const error = failure(() => parseInventoryTaskList(value));
    expect(error.message).toBe("Invalid station inventory task list");
    expect(problemTexts(error)).toContain(problem);
  });

  it.each([
    ["the task's own line", LINE_ID, false],
    ["the task's line in other case", LINE_ID.toUpperCase(), false],
    ["another line", uuid(3), true],
    ["no line", null, true],
  ])("takes a confirmation fact that agrees with %s", (_name, deviceLineId, requires) => {
    const resolved = parseResolvedInventoryTask({ task: task(), deviceLineId, requiresDifferentLineConfirmation: requires });
    expect(resolved.deviceLineId).toBe(deviceLineId);
  });

  it.each([
    ["the own line with confirmation", LINE_ID, true],
    ["another line without confirmation", uuid(3), false],
    ["no line without confirmation", null, false],
  ])("refuses %s", (_name, deviceLineId, requires) => {
    const error = failure(() => parseResolvedInventoryTask({ task: task(), deviceLineId, requiresDifferentLineConfirmation: requires }));
    expect(error.message).toBe("Invalid resolved station inventory task");
    expect(problemTexts(error)).toBe("inventory task line confirmation fact is inconsistent");
  });
});

describe("the manifest", () => {
  it("reads both modes and keeps ids in the case they came in", () => {
    expect(parseInventoryManifest(checkManifest()).inventoryId).toBe(INVENTORY_ID);
    const repack = parseInventoryManifest(repackManifest());
    expect(repack.boxLabelTemplate?.spec).toEqual(boxLabelSpec());
    expect(repack.sscc?.allocationOrder).toBe(3);
  });

  const spec = boxLabelSpec();
  const template = (s: unknown) => ({ id: uuid(70), name: "Box", spec: s });
  it.each([
    ["a check manifest with an sscc block", checkManifest({ sscc: ssccBlock() }), "mode and repack facts are inconsistent"],
    ["a check manifest with a revocation", checkManifest({ ssccRevokedFrom: [1] }), "mode and repack facts are inconsistent"],
    ["a repack manifest without a template", repackManifest({ boxLabelTemplate: null }), "mode and repack facts are inconsistent"],
    ["a repack manifest without an sscc block", repackManifest({ sscc: null, ssccRevokedBlocks: [] }), "mode and repack facts are inconsistent"],
    ["codePageSize 100", checkManifest({ limits: { ...inventoryLimits, codePageSize: 100 } }), "Invalid literal value, expected 200"],
    ["eventBatchSize 200", checkManifest({ limits: { ...inventoryLimits, eventBatchSize: 200 } }), "Invalid literal value, expected 100"],
    ["limits with an extra key", checkManifest({ limits: { ...inventoryLimits, claimLimit: 1 } }), "Unrecognized key"],
    ["an inverted date range", checkManifest({ productionDateFrom: "2026-12-01" }), "production date range is inverted"],
    ["revoked blocks in descending order", repackManifest({ ssccRevokedBlocks: [{ allocationOrder: 2, fromSerial: 50, toSerial: 99 }, { allocationOrder: 1, fromSerial: 0, toSerial: 49 }] }), "unsafe SSCC revoked block list"],
    ["a revoked block twice", repackManifest({ ssccRevokedBlocks: [{ allocationOrder: 1, fromSerial: 0, toSerial: 49 }, { allocationOrder: 1, fromSerial: 0, toSerial: 49 }] }), "unsafe SSCC revoked block list"],
    ["a revoked block at the live order", repackManifest({ ssccRevokedBlocks: [{ allocationOrder: 3, fromSerial: 0, toSerial: 49 }] }), "unsafe SSCC revoked block list"],
    ["a revoked block above the live order", repackManifest({ ssccRevokedBlocks: [{ allocationOrder: 4, fromSerial: 0, toSerial: 49 }] }), "unsafe SSCC revoked block list"],
    ["revoked serials out of order", repackManifest({ ssccRevokedFrom: [50, 0] }), "unsafe SSCC revocation list"],
    ["a revoked serial twice", repackManifest({ ssccRevokedFrom: [0, 0] }), "unsafe SSCC revocation list"],
    ["the live block's first serial revoked", repackManifest({ ssccRevokedFrom: [0, 100] }), "unsafe SSCC revocation list"],
    ["an inverted SSCC range", repackManifest({ sscc: ssccBlock({ fromSerial: 200 }) }), "SSCC range is inverted"],
    ["an SSCC cursor past its range", repackManifest({ sscc: ssccBlock({ consumedThroughSerial: 200 }) }), "SSCC cursor is outside its range"],
    ["an SSCC cursor before its range", repackManifest({ sscc: ssccBlock({ consumedThroughSerial: 99 }) }), "SSCC cursor is outside its range"],
    ["an inverted revoked range", repackManifest({ ssccRevokedBlocks: [{ allocationOrder: 1, fromSerial: 9, toSerial: 8 }] }), "SSCC revoked range is inverted"],
    ["an 8-digit issuer prefix", repackManifest({ sscc: ssccBlock({ issuerPrefix: "46012345" }) }), "not 9 digits"],
    ["an unsafe serial", repackManifest({ sscc: ssccBlock({ toSerial: 2 ** 53 }) }), "Number must be less than or equal to"],
    ["a template spec with an unknown key", repackManifest({ boxLabelTemplate: template({ ...spec, border: 1 }) }), "invalid label template spec"],
    ["a template element with an unknown key", repackManifest({ boxLabelTemplate: template({ ...spec, elements: [{ ...spec.elements[0], rotate: 90 }] }) }), "invalid label template spec"],
    ["a field element with a text format", repackManifest({ boxLabelTemplate: template({ ...spec, elements: [{ kind: "field", id: "km", field: "km.code", textFormat: "km_without_crypto", xMm: 1, yMm: 1, fontSizePt: 8 }] }) }), "invalid label template spec"],
    ["a template spec with an inherited name as a key", repackManifest({ boxLabelTemplate: template({ ...spec, toString: 1 }) }), "invalid label template spec"],
    ["two elements with one id", repackManifest({ boxLabelTemplate: template({ ...spec, elements: [spec.elements[0], spec.elements[0]] }) }), "invalid label template spec"],
    ["a template that is not a template", repackManifest({ boxLabelTemplate: template("zpl") }), "invalid label template spec"],
    ["a snapshot revision 2", checkManifest({ snapshotRevision: 2 }), "Invalid literal value, expected 1"],
    ["a fixed time with an offset", checkManifest({ snapshotFixedAt: "2026-12-01T11:00:00+03:00" }), "not a date-time in UTC"],
    ["a fixed time with a blank", checkManifest({ snapshotFixedAt: "2026-12-01 08:00:00Z" }), "not an ISO-8601 date-time"],
    ["an upper-case digest", checkManifest({ contentDigest: hash(2).replace(/0/g, "A") }), "not 64 lower-case hex digits"],
    ["shelf life 0", checkManifest({ shelfLifeDays: 0 }), "Number must be greater than or equal to 1"],
    ["a fractional code count", checkManifest({ codeCount: 1.5 }), "Expected integer"],
    ["a code count as text", checkManifest({ codeCount: "3" }), "Expected number, received string"],
    ["an unknown key", checkManifest({ owner: "x" }), "Unrecognized key"],
    ["a missing key", (({ gtin14: _g, ...rest }) => rest)(checkManifest()), "Required"],
  ])("refuses %s", (_name, value, problem) => {
    const error = failure(() => parseInventoryManifest(value));
    expect(error.message).toBe("Invalid station inventory bundle manifest");
    expect(problemTexts(error)).toContain(problem);
  });
});

const page = (over: Record<string, unknown> = {}) => ({
  snapshotId: SNAPSHOT_ID,
  snapshotRevision: 1,
  snapshotFixedAt: "2026-12-01T08:00:00.000Z",
  combinedDigest: hash(1),
  contentDigest: hash(2),
  cursor: null,
  items: [snapshotCode()],
  nextCursor: hash(10),
  pageDigest: hash(3),
  ...over,
});

describe("the code page", () => {
  it("reads a page of codes", () => {
    expect(parseInventoryCodePage(page()).items).toEqual([snapshotCode()]);
  });

  it.each([
    ["201 codes", page({ items: Array.from({ length: 201 }, (_, i) => snapshotCode({ codeHash: hash(i) })) }), "at most 200"],
    ["an unknown status", page({ items: [{ ...snapshotCode(), sourceStatus: "LOST" }] }), "Invalid enum value"],
    ["a 17-digit parent", page({ items: [snapshotCode({ parentSscc: "04601234560000042" })] }), "not 18 digits"],
    ["a canonical text over 1024 characters", page({ items: [snapshotCode({ canonicalRaw: "0".repeat(1025) })] }), "1 to 1024 characters"],
    ["an empty serial", page({ items: [snapshotCode({ serial: "" })] }), "text must not be empty"],
    ["a code with an extra key", page({ items: [{ ...snapshotCode(), origin: "x" }] }), "Unrecognized key"],
    ["a short cursor", page({ cursor: "abc" }), "not 64 lower-case hex digits"],
  ])("refuses %s", (_name, value, problem) => {
    const error = failure(() => parseInventoryCodePage(value));
    expect(error.message).toBe("Invalid station inventory bundle page");
    expect(problemTexts(error)).toContain(problem);
  });
});

const openBox = (over: Record<string, unknown> = {}) => ({
  action: "open-box",
  boxId: uuid(800),
  oldSscc: OLD_SSCC,
  newSscc: "046012345600000436",
  capacity: 12,
  productionDate: "2026-11-10",
  ...over,
});

const printOutcome = (over: Record<string, unknown> = {}) => ({
  action: "print-outcome",
  boxId: uuid(800),
  sscc: "046012345600000436",
  attemptId: uuid(801),
  attemptNumber: 2,
  result: "printed",
  errorCode: null,
  attemptedAt: "2026-12-01T09:40:00.000Z",
  completedAt: "2026-12-01T12:40:01+03:00",
  ...over,
});

const actionEvent = (repack: Record<string, unknown>, identity: string, over: Partial<InventoryEvent> = {}) => ({
  ...repackActionEvent(7),
  normalizedIdentity: identity,
  repack,
  ...over,
});

describe("events and repack actions", () => {
  const box = uuid(800);
  it.each([
    ["a plain item", itemEvent(1)],
    ["an old box", oldBoxEvent(2)],
    ["open-box", { ...oldBoxEvent(3), repack: openBox() }],
    ["add-item", itemEvent(4, { repack: { action: "add-item", boxId: box, itemId: uuid(5), position: 1, closeBox: false } })],
    ["clear-box", repackActionEvent(5)],
    ["change-date", actionEvent({ action: "change-date", boxId: box, productionDate: "2026-11-11", changedAt: "2026-12-01T09:30:00Z" }, `repack_action:change-date:${box}`)],
    ["resolve-conflict", actionEvent({ action: "resolve-conflict", boxId: box, reason: "claim-lost", changedAt: "2026-12-01T09:30:00Z" }, `repack_action:resolve-conflict:${box}`)],
    ["a printed outcome", actionEvent(printOutcome(), `repack_action:print-outcome:${box}:2`)],
    ["a failed reprint", actionEvent(printOutcome({ action: "reprint-outcome", result: "failed", errorCode: "transport_failed" }), `repack_action:reprint-outcome:${box}:2`)],
  ])("reads %s", (_name, event) => {
    expect(parseInventoryEvent(event)).toEqual(event);
  });

  it.each([
    ["a repack kind without an action", itemEvent(1, { kind: "repack_action" })],
    ["open-box on an item event", { ...itemEvent(1), repack: openBox() }],
    ["open-box under another box's identity", { ...oldBoxEvent(3), normalizedIdentity: "old_box:046012345600000436", repack: openBox() }],
    ["open-box with a code hash", { ...oldBoxEvent(3), codeHash: hash(3), repack: openBox() }],
    ["add-item on a box event", { ...oldBoxEvent(4), repack: { action: "add-item", boxId: box, itemId: uuid(5), position: 1, closeBox: true } }],
    ["clear-box with a canonical text", { ...repackActionEvent(5), canonicalRaw: "x" }],
    ["clear-box with another verdict", { ...repackActionEvent(5), localVerdict: "expected" }],
    ["clear-box of another box", { ...repackActionEvent(5), normalizedIdentity: `repack_action:clear-box:${uuid(801)}` }],
    ["a print outcome without its attempt number", actionEvent(printOutcome(), `repack_action:print-outcome:${box}`)],
    ["a failure without an error code", actionEvent(printOutcome({ result: "failed" }), `repack_action:print-outcome:${box}:2`)],
    ["a print with an error code", actionEvent(printOutcome({ errorCode: "render_failed" }), `repack_action:print-outcome:${box}:2`)],
  ])("refuses %s as a repack mutation mismatch", (_name, event) => {
    const error = failure(() => parseInventoryEvent(event));
    expect(error.message).toBe("Invalid inventory event");
    expect(error.problems).toEqual([{ path: "repack", message: "repack mutation mismatch" }]);
  });

  it.each([
    ["an upper-case event id", itemEvent(1, { eventId: uuid(0xabc).toUpperCase() }), "not a lower-case UUID"],
    ["the nil operator", itemEvent(1, { operatorId: "00000000-0000-0000-0000-000000000000" }), "not a lower-case UUID"],
    ["the all-f event id", itemEvent(1, { eventId: "ffffffff-ffff-ffff-ffff-ffffffffffff" }), "not a lower-case UUID"],
    ["a time without a zone", itemEvent(1, { scannedAt: "2026-12-01T09:00:00" }), "not an ISO-8601 date-time"],
    ["sequence 0", itemEvent(1, { deviceSequence: 0 }), "greater than or equal to 1"],
    ["an identity over 1024 characters", itemEvent(1, { normalizedIdentity: "i".repeat(1025) }), "1 to 1024 characters"],
    ["an unknown verdict", { ...itemEvent(1), localVerdict: "ok" }, "Invalid enum value"],
  ])("refuses %s", (_name, event, problem) => {
    expect(problemTexts(failure(() => parseInventoryEvent(event)))).toContain(problem);
  });

  it.each([
    ["an unknown action", { action: "shake-box", boxId: box }, "Invalid discriminator value"],
    ["capacity 0", openBox({ capacity: 0 }), "greater than or equal to 1"],
    ["another conflict reason", { action: "resolve-conflict", boxId: box, reason: "damaged", changedAt: "2026-12-01T09:30:00Z" }, "Invalid literal value"],
    ["an unknown error code", printOutcome({ result: "failed", errorCode: "paper_out" }), "Invalid enum value"],
    ["an extra key", { action: "clear-box", boxId: box, changedAt: "2026-12-01T09:30:00Z", itemId: uuid(5) }, "Unrecognized key"],
  ])("refuses a repack action with %s", (_name, action, problem) => {
    const error = failure(() => parseRepackAction(action));
    expect(error.message).toBe("Invalid inventory repack action");
    expect(problemTexts(error)).toContain(problem);
  });
});

describe("the event batch", () => {
  it("reads a batch whose digest covers its payload", () => {
    const value = batch([itemEvent(3), oldBoxEvent(4), repackActionEvent(5)], { pendingEventCount: 4 });
    expect(parseInventoryEventBatch(value)).toEqual(value);
  });

  const events = (...sequences: number[]) => sequences.map((s) => itemEvent(s));
  it.each([
    ["sequences 3, 5, 4", batch(events(3, 5, 4), { sequenceCeiling: 4 }), ["events are not ordered"]],
    ["a ceiling above the last sequence", batch(events(3, 4, 5), { sequenceCeiling: 6 }), ["sequence ceiling mismatch"]],
    ["one sequence twice", batch([itemEvent(3), itemEvent(3, { eventId: uuid(33) })]), ["duplicate device sequence"]],
    ["one event id twice", batch([itemEvent(3), itemEvent(4, { eventId: uuid(3) })]), ["duplicate event id"]],
    ["a digest of other content", { ...batch(events(3)), pendingEventCount: 9 }, ["payload digest mismatch"]],
    ["no events", { ...batch(events(3)), events: [] }, ["at least 1"]],
    ["an upper-case snapshot id", batch(events(3), { snapshotId: SNAPSHOT_ID.toUpperCase() }), ["not a lower-case UUID"]],
    ["a batch id over 128 characters", { ...batch(events(3)), batchId: "b".repeat(129) }, ["1 to 128 characters"]],
  ])("refuses %s", (_name, value, problems) => {
    const error = failure(() => parseInventoryEventBatch(value));
    expect(error.message).toBe("Invalid inventory event batch");
    for (const problem of problems) expect(problemTexts(error)).toContain(problem);
  });

  it("refuses 101 events before reading them", () => {
    const many = Array.from({ length: 101 }, (_, i) => itemEvent(i + 1));
    const error = failure(() => parseInventoryEventBatch({ ...batch(many.slice(0, 1)), events: many, sequenceCeiling: 101 }));
    expect(problemTexts(error)).toContain("at most 100");
  });

  it("digests only a payload that passes its rules", () => {
    const error = failure(() => inventoryBatchDigest(batchPayload([itemEvent(3), itemEvent(2)])));
    expect(error.message).toBe("Invalid inventory event batch payload");
    expect(problemTexts(error)).toContain("events are not ordered");
    expect(failure(() => inventoryBatchDigest({ ...batchPayload([itemEvent(1)]), batchId: "b" })).message).toBe("Invalid inventory event batch payload");
  });
});

const winner = (codeHash: string, eventId: string, deviceId = uuid(900)) => ({ codeHash, eventId, deviceId, scannedAt: "2026-12-01T09:00:01.000Z" });
const outcome = (over: Record<string, unknown> = {}) => ({
  eventId: uuid(1),
  status: "applied",
  reasonCode: "CLAIM_APPLIED",
  claimedCount: 1,
  conflictCount: 0,
  claims: [{ codeHash: hash(1), status: "claimed", winner: winner(hash(1), uuid(1)) }],
  ...over,
});
const answer = (outcomes: unknown[], over: Record<string, unknown> = {}) => ({
  inventoryId: INVENTORY_ID.toLowerCase(),
  snapshotId: SNAPSHOT_ID,
  snapshotRevision: 1,
  batchId: "batch-1",
  payloadDigest: hash(4),
  sequenceCeiling: 1,
  resultRevision: 7,
  outcomes,
  ...over,
});
const lost = (n: number) => ({ codeHash: hash(n), status: "duplicate", winner: winner(hash(n), uuid(99)) });

describe("the batch answer", () => {
  it.each([
    ["applied with a claim", outcome()],
    ["applied without claims", outcome({ claimedCount: 0, claims: [] })],
    ["a lost claim", outcome({ status: "duplicate", reasonCode: "CLAIM_LOST", claimedCount: 0, conflictCount: 1, claims: [lost(1)] })],
    ["a replay of anything", outcome({ status: "replay", reasonCode: "BATCH_REPLAY", claimedCount: 0, conflictCount: 1, claims: [lost(1)] })],
    ["a rejection", outcome({ status: "rejected", reasonCode: "INVENTORY_EVENT_REJECTED", claimedCount: 0, claims: [] })],
    ["a completed inventory", outcome({ status: "quarantined", reasonCode: "INVENTORY_COMPLETED", claimedCount: 0, claims: [] })],
  ])("reads %s", (_name, value) => {
    expect(parseInventoryBatchResponse(answer([value])).outcomes[0]).toEqual(value);
  });

  it.each([
    ["applied with a duplicate claim and counts 0", outcome({ claimedCount: 0, conflictCount: 1, claims: [lost(1)] }), "outcome contradiction"],
    ["applied under another reason", outcome({ reasonCode: "BATCH_REPLAY" }), "outcome contradiction"],
    ["a lost claim that also claimed", outcome({ status: "duplicate", reasonCode: "CLAIM_LOST" }), "outcome contradiction"],
    ["a rejection with a claim", outcome({ status: "rejected", reasonCode: "INVENTORY_EVENT_REJECTED" }), "outcome contradiction"],
    ["a closed inventory under a rejection reason", outcome({ status: "quarantined", reasonCode: "INVENTORY_EVENT_REJECTED", claimedCount: 0, claims: [] }), "outcome contradiction"],
    ["one hash claimed twice", outcome({ claimedCount: 2, claims: [outcome().claims[0], outcome().claims[0]] }), "duplicate claim"],
    ["a claimed claim won by another event", outcome({ claims: [{ codeHash: hash(1), status: "claimed", winner: winner(hash(1), uuid(2)) }] }), "claimed winner mismatch"],
    ["a duplicate claim won by this event", outcome({ claimedCount: 0, conflictCount: 1, status: "duplicate", reasonCode: "CLAIM_LOST", claims: [{ codeHash: hash(1), status: "duplicate", winner: winner(hash(1), uuid(1)) }] }), "duplicate winner mismatch"],
    ["counts that do not count", outcome({ claimedCount: 2 }), "claim counts mismatch"],
    ["a winner of another code", outcome({ claims: [{ codeHash: hash(1), status: "claimed", winner: winner(hash(2), uuid(1)) }] }), "winner mismatch"],
    ["an upper-case device id", outcome({ claims: [{ codeHash: hash(1), status: "claimed", winner: winner(hash(1), uuid(1), uuid(0xabc).toUpperCase()) }] }), "not a lower-case UUID"],
    ["an unknown status", outcome({ status: "accepted" }), "Invalid enum value"],
  ])("refuses %s", (_name, value, problem) => {
    const error = failure(() => parseInventoryBatchResponse(answer([value])));
    expect(error.message).toBe("Invalid inventory event batch response");
    expect(problemTexts(error)).toContain(problem);
  });

  it("refuses more than 10,000 claims over all outcomes, and takes exactly 10,000", () => {
    const claimsOf = (from: number, count: number, eventId: string) =>
      Array.from({ length: count }, (_, i) => ({ codeHash: hash(from + i), status: "claimed", winner: winner(hash(from + i), eventId) }));
    const two = (second: number) =>
      answer([
        outcome({ eventId: uuid(1), claimedCount: 5000, claims: claimsOf(0, 5000, uuid(1)) }),
        outcome({ eventId: uuid(2), claimedCount: second, claims: claimsOf(5000, second, uuid(2)) }),
      ]);
    expect(parseInventoryBatchResponse(two(5000)).outcomes).toHaveLength(2);
    const error = failure(() => parseInventoryBatchResponse(two(5001)));
    expect(error.problems).toEqual([{ path: "outcomes", message: "too many claims" }]);
  });

  it("refuses 101 outcomes and an empty answer", () => {
    expect(problemTexts(failure(() => parseInventoryBatchResponse(answer(Array.from({ length: 101 }, () => outcome())))))).toContain("at most 100");
    expect(problemTexts(failure(() => parseInventoryBatchResponse(answer([]))))).toContain("at least 1");
  });
});

const claimItem = (revision: number, id: string, over: Record<string, unknown> = {}) => ({
  id,
  revision,
  correctedAt: "2026-12-01T10:00:00.000Z",
  kind: "claim",
  codeHash: hash(1),
  classification: "expected",
  observedProductionDate: "2026-11-10",
  winner: winner(hash(1), uuid(1)),
  ...over,
});
const progress = (over: Record<string, unknown> = {}) => ({
  inventoryId: INVENTORY_ID.toLowerCase(),
  snapshotId: SNAPSHOT_ID,
  snapshotRevision: 1,
  cursor: null,
  resultRevision: 9,
  items: [claimItem(3, uuid(30))],
  nextCursor: `3:${uuid(30)}`,
  ...over,
});

describe("the progress page record", () => {
  it("reads every item kind", () => {
    const items = [
      claimItem(1, uuid(31)),
      claimItem(2, uuid(32), { kind: "correction", classification: "voided", winner: null, observedProductionDate: null }),
      { id: uuid(33), revision: 3, correctedAt: "2026-12-01T10:00:00Z", kind: "remove_item", boxId: uuid(800), resultId: uuid(34), codeHash: hash(2), ownerDeviceId: uuid(900), removedAt: "2026-12-01T09:59:00Z" },
      { id: uuid(35), revision: 4, correctedAt: "2026-12-01T10:00:00Z", kind: "invalidate_box", boxId: uuid(800), ownerDeviceId: uuid(900) },
      { id: uuid(36), revision: 5, correctedAt: "2026-12-01T10:00:00Z", kind: "reprint", boxId: uuid(800), ownerDeviceId: uuid(900) },
    ];
    expect(parseInventoryProgressPage(progress({ items, nextCursor: `5:${uuid(36)}` })).items).toEqual(items);
  });

  it.each([
    ["a cursor with a leading zero", progress({ cursor: `03:${uuid(30)}` }), "not a progress cursor"],
    ["a cursor at revision 0", progress({ cursor: `0:${uuid(30)}` }), "not a progress cursor"],
    ["a cursor with an upper-case id", progress({ nextCursor: `3:${uuid(30).toUpperCase()}` }), "not a progress cursor"],
    ["a cursor past the safe integers", progress({ nextCursor: `9007199254740993:${uuid(30)}` }), "not a progress cursor"],
    ["the server's local verdict", progress({ items: [claimItem(3, uuid(30), { classification: "known-ineligible" })] }), "Invalid enum value"],
    ["201 items", progress({ items: Array.from({ length: 201 }, (_, i) => claimItem(i + 1, uuid(i + 1))) }), "at most 200"],
    ["an unknown kind", progress({ items: [claimItem(3, uuid(30), { kind: "merge" })] }), "Invalid discriminator value"],
  ])("refuses %s", (_name, value, problem) => {
    const error = failure(() => parseInventoryProgressPage(value));
    expect(error.message).toBe("Invalid inventory progress page");
    expect(problemTexts(error)).toContain(problem);
  });
});

describe("the leave answer", () => {
  it("is exactly one outcome, left", () => {
    expect(parseInventoryLeaveResponse({ outcome: "left" })).toEqual({ outcome: "left" });
    for (const value of [{ outcome: "stayed" }, { outcome: "left", at: 1 }, null, "left"]) {
      expect(failure(() => parseInventoryLeaveResponse(value)).message).toBe("invalid inventory leave response");
    }
  });
});

describe("hostile input", () => {
  const deep = (depth: number) => JSON.parse("[".repeat(depth) + "]".repeat(depth)) as unknown;

  it.each([
    ["a manifest that is deeply nested JSON", () => parseInventoryManifest(deep(100_000)), "Invalid station inventory bundle manifest"],
    ["a product name that is deeply nested JSON", () => parseInventoryManifest(checkManifest({ productName: deep(100_000) })), "Invalid station inventory bundle manifest"],
    ["a template spec that is deeply nested JSON", () => parseInventoryManifest(repackManifest({ boxLabelTemplate: { id: uuid(70), name: "Box", spec: deep(100_000) } })), "Invalid station inventory bundle manifest"],
    ["an unknown key holding deeply nested JSON", () => parseInventoryTaskList({ items: [], extra: deep(100_000) }), "Invalid station inventory task list"],
    ["a code page of a million codes", () => parseInventoryCodePage(page({ items: new Array(1_000_000).fill(snapshotCode()) })), "Invalid station inventory bundle page"],
    ["a batch of a million events", () => parseInventoryEventBatch({ ...batch([itemEvent(1)]), events: new Array(1_000_000).fill(itemEvent(1)) }), "Invalid inventory event batch"],
    ["an answer of a million claims", () => parseInventoryBatchResponse(answer([outcome({ claims: new Array(1_000_000).fill(outcome().claims[0]) })])), "Invalid inventory event batch response"],
    ["a progress page of a million items", () => parseInventoryProgressPage(progress({ items: new Array(1_000_000).fill(claimItem(3, uuid(30))) })), "Invalid inventory progress page"],
    ["a manifest that is a text", () => parseInventoryManifest("{}"), "Invalid station inventory bundle manifest"],
    ["a batch that is null", () => parseInventoryEventBatch(null), "Invalid inventory event batch"],
    ["a page whose items are a record", () => parseInventoryCodePage(page({ items: { 0: snapshotCode(), length: 1 } })), "Invalid station inventory bundle page"],
  ])("refuses %s with a clear error", (_name, run, message) => {
    const error = failure(run);
    expect(error.message).toBe(message);
    expect(error.problems.length).toBeGreaterThan(0);
    expect(error.problems.length).toBeLessThanOrEqual(20);
  });

  it("refuses a list over its bound without reading one element of it", () => {
    let reads = 0;
    const watched = () => Object.defineProperty({ ...snapshotCode() }, "codeHash", { enumerable: true, get: () => (reads++, hash(1)) });
    const error = failure(() => parseInventoryCodePage(page({ items: Array.from({ length: 201 }, watched) })));
    expect(problemTexts(error)).toContain("at most 200");
    expect(reads).toBe(0);
  });

  // JSON may carry a lone surrogate half as an escape: the text is not UTF-8
  // and can be neither stored nor digested as sent.
  const lone = JSON.parse('"Kefir \\ud800"') as string;
  it.each([
    ["a product name", () => parseInventoryManifest(checkManifest({ productName: lone })), "Invalid station inventory bundle manifest"],
    ["a canonical code text", () => parseInventoryCodePage(page({ items: [snapshotCode({ canonicalRaw: lone })] })), "Invalid station inventory bundle page"],
    ["a batch id", () => parseInventoryEventBatch({ ...batch([itemEvent(1)]), batchId: lone }), "Invalid inventory event batch"],
    ["a task's line name", () => parseInventoryTaskList({ items: [task({ lineName: "\udc00Line" })] }), "Invalid station inventory task list"],
  ])("refuses a lone surrogate in %s", (_name, run, message) => {
    const error = failure(run);
    expect(error.message).toBe(message);
    expect(problemTexts(error)).toContain("text is not well-formed Unicode");
  });

  it("takes a well-formed pair and other scripts", () => {
    expect(parseInventoryManifest(checkManifest({ productName: "Кефир \ud83e\udd5b" })).productName).toBe("Кефир 🥛");
  });
});
