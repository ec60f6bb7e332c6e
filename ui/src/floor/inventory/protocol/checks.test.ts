// @vitest-environment node
import { describe, expect, it } from "vitest";
import { checkInventoryBatchResponse, checkInventoryProgressPage } from "./checks";
import { InventoryProtocolError } from "./errors";
import { batch, DEVICE_ID, hash, INVENTORY_ID, itemEvent, oldBoxEvent, repackActionEvent, SNAPSHOT_ID, uuid } from "../../../../test/fixtures/floor/inventory/inventoryFixtures";
import { parseInventoryEventBatch } from "./parsers";
import type { InventoryEvent } from "./records";

function failure(run: () => unknown): InventoryProtocolError {
  try {
    run();
  } catch (error) {
    expect(error).toBeInstanceOf(InventoryProtocolError);
    return error as InventoryProtocolError;
  }
  throw new Error("expected the check to refuse");
}

const knownBoxEvent = (sequence: number): InventoryEvent =>
  itemEvent(sequence, { kind: "known_box", normalizedIdentity: "known_box:046012345600000429", codeHash: null, canonicalRaw: "046012345600000429" });

// Events 1 (item), 2 (old box), 3 (known box), 4 (repack action).
const request = parseInventoryEventBatch(batch([itemEvent(1), oldBoxEvent(2), knownBoxEvent(3), repackActionEvent(4)]));
const [item, oldBox, knownBox, action] = request.events as [InventoryEvent, InventoryEvent, InventoryEvent, InventoryEvent];

const own = (event: InventoryEvent, codeHash = event.codeHash ?? hash(77)) => ({
  codeHash,
  status: "claimed",
  winner: { codeHash, eventId: event.eventId, deviceId: DEVICE_ID, scannedAt: event.scannedAt },
});
const lost = (codeHash: string) => ({
  codeHash,
  status: "duplicate",
  winner: { codeHash, eventId: uuid(99), deviceId: uuid(98), scannedAt: "2026-12-01T08:00:00Z" },
});
const applied = (event: InventoryEvent, claims: unknown[]) => ({
  eventId: event.eventId,
  status: "applied",
  reasonCode: "CLAIM_APPLIED",
  claimedCount: claims.filter((c) => (c as { status: string }).status === "claimed").length,
  conflictCount: claims.filter((c) => (c as { status: string }).status === "duplicate").length,
  claims,
});
const goodOutcomes = () => [applied(item, [own(item)]), applied(oldBox, []), applied(knownBox, [own(knownBox, hash(50)), lost(hash(51))]), applied(action, [])];
const answer = (outcomes: unknown[] = goodOutcomes(), over: Record<string, unknown> = {}) => ({
  inventoryId: INVENTORY_ID.toLowerCase(),
  snapshotId: request.snapshotId,
  snapshotRevision: 1,
  batchId: request.batchId,
  payloadDigest: request.payloadDigest,
  sequenceCeiling: request.sequenceCeiling,
  resultRevision: 12,
  outcomes,
  ...over,
});
const replaced = (index: number, outcome: unknown) => goodOutcomes().map((o, i) => (i === index ? outcome : o));

describe("checkInventoryBatchResponse", () => {
  it.each([
    ["the answer to every event, the inventory id in the task's case", answer(), DEVICE_ID],
    ["an applied old box without claims", answer(), null],
    ["outcomes in another order", answer([...goodOutcomes()].reverse()), DEVICE_ID],
    ["a replayed item", answer(replaced(0, { ...applied(item, [lost(item.codeHash!)]), status: "replay", reasonCode: "BATCH_REPLAY" })), DEVICE_ID],
    ["a lost item", answer(replaced(0, { ...applied(item, [lost(item.codeHash!)]), status: "duplicate", reasonCode: "CLAIM_LOST" })), DEVICE_ID],
    ["a rejected item without claims", answer(replaced(0, { ...applied(item, []), status: "rejected", reasonCode: "INVENTORY_EVENT_REJECTED" })), DEVICE_ID],
    ["any device's winner when the station's id is unknown", answer(replaced(0, applied(item, [{ ...own(item), winner: { ...own(item).winner, deviceId: uuid(5) } }]))), null],
  ])("takes %s", (_name, value, deviceId) => {
    expect(checkInventoryBatchResponse(value, request, INVENTORY_ID, deviceId).resultRevision).toBe(12);
  });

  it.each([
    ["an applied item without claims", answer(replaced(0, applied(item, []))), "an item event needs exactly one claim, for its own code"],
    ["an item claim of another code", answer(replaced(0, applied(item, [own(item, hash(60))]))), "an item event needs exactly one claim, for its own code"],
    ["an item with two claims", answer(replaced(0, applied(item, [own(item), own(item, hash(61))]))), "an item event needs exactly one claim, for its own code"],
    ["an old box with a claim", answer(replaced(1, applied(oldBox, [own(oldBox, hash(62))]))), "an old box event has no claims"],
    ["an applied known box that claimed nothing", answer(replaced(2, applied(knownBox, []))), "an applied scan claims at least one code"],
    ["a winner at another time", answer(replaced(0, applied(item, [{ ...own(item), winner: { ...own(item).winner, scannedAt: "2026-12-01T09:00:02Z" } }]))), "a claimed winner has another scan time"],
    ["a winner's time in another spelling of the same instant", answer(replaced(0, applied(item, [{ ...own(item), winner: { ...own(item).winner, scannedAt: "2026-12-01T12:00:01+03:00" } }]))), "a claimed winner has another scan time"],
    ["a winner on another device", answer(replaced(0, applied(item, [{ ...own(item), winner: { ...own(item).winner, deviceId: uuid(5) } }]))), "a claimed winner is another device"],
    ["another inventory", answer(undefined, { inventoryId: uuid(3) }), "another inventory"],
    ["another snapshot", answer(undefined, { snapshotId: uuid(3) }), "another snapshot"],
    ["another batch", answer(undefined, { batchId: "batch-2" }), "another batch"],
    ["another payload digest", answer(undefined, { payloadDigest: hash(5) }), "another payload"],
    ["another ceiling", answer(undefined, { sequenceCeiling: 5 }), "another sequence ceiling"],
    ["an outcome missing", answer(goodOutcomes().slice(0, 3)), "not one outcome per event"],
    ["an outcome of another event", answer(replaced(1, { ...applied(oldBox, []), eventId: uuid(44) })), "not an event of the batch"],
    ["one event answered twice", answer(replaced(1, goodOutcomes()[3])), "an event answered twice"],
  ])("refuses %s", (_name, value, problem) => {
    const error = failure(() => checkInventoryBatchResponse(value, request, INVENTORY_ID, DEVICE_ID));
    expect(error.message).toBe("Invalid inventory event batch response");
    expect(error.problems.map((p) => p.message)).toContain(problem);
  });

  it("refuses an answer that breaks its own rules with the same text", () => {
    const contradiction = answer(replaced(0, { ...applied(item, [lost(item.codeHash!)]), claimedCount: 0, conflictCount: 1 }));
    const error = failure(() => checkInventoryBatchResponse(contradiction, request, INVENTORY_ID, DEVICE_ID));
    expect(error.message).toBe("Invalid inventory event batch response");
    expect(error.problems.map((p) => p.message)).toContain("outcome contradiction");
  });
});

const INV = INVENTORY_ID.toLowerCase();
const claimItem = (revision: number, id: string, over: Record<string, unknown> = {}) => ({
  id,
  revision,
  correctedAt: "2026-12-01T10:00:00.000Z",
  kind: "claim",
  codeHash: hash(1),
  classification: "expected",
  observedProductionDate: null,
  winner: { codeHash: hash(1), eventId: uuid(1), deviceId: DEVICE_ID, scannedAt: "2026-12-01T09:00:00Z" },
  ...over,
});
const boxItem = (revision: number, id: string) => ({ id, revision, correctedAt: "2026-12-01T10:00:00Z", kind: "invalidate_box", boxId: uuid(800), ownerDeviceId: DEVICE_ID });
const CURSOR = `4:${uuid(0x40)}`;
const progress = (items: unknown[], over: Record<string, unknown> = {}) => {
  const last = items[items.length - 1] as { revision: number; id: string } | undefined;
  return {
    inventoryId: INV,
    snapshotId: SNAPSHOT_ID,
    snapshotRevision: 1,
    cursor: CURSOR,
    resultRevision: 9,
    items,
    nextCursor: last === undefined ? null : `${last.revision}:${last.id}`,
    ...over,
  };
};

describe("checkInventoryProgressPage", () => {
  const check = (value: unknown, cursor: string | null = CURSOR, minimum = 7) =>
    checkInventoryProgressPage(value, INVENTORY_ID, SNAPSHOT_ID.toUpperCase(), cursor, minimum);

  it.each([
    ["items ascending by revision, then id", progress([claimItem(4, uuid(0x41)), boxItem(5, uuid(0x10)), claimItem(5, uuid(0x11)), claimItem(9, uuid(1))])],
    ["a correction without a winner", progress([claimItem(5, uuid(2), { kind: "correction", winner: null, classification: "voided" })])],
    ["an empty page", progress([])],
  ])("takes %s", (_name, value) => {
    expect(check(value).items).toEqual(value.items);
  });

  it("takes a first page from no cursor", () => {
    expect(check(progress([claimItem(1, uuid(1))], { cursor: null }), null, 0).nextCursor).toBe(`1:${uuid(1)}`);
  });

  it.each([
    ["items out of revision order", progress([claimItem(6, uuid(1)), claimItem(5, uuid(2))]), "not after the previous item"],
    ["items of one revision out of id order", progress([claimItem(5, uuid(2)), claimItem(5, uuid(1))]), "not after the previous item"],
    ["one item twice", progress([claimItem(5, uuid(2)), claimItem(5, uuid(2))]), "not after the previous item"],
    ["a first item at the requested cursor", progress([claimItem(4, uuid(0x40))]), "not after the previous item"],
    ["a first item before the requested cursor", progress([claimItem(4, uuid(0x3f))]), "not after the previous item"],
    ["a next cursor that is not the last item's", progress([claimItem(5, uuid(1)), claimItem(6, uuid(2))], { nextCursor: `5:${uuid(1)}` }), "not the last item's cursor"],
    ["items without a next cursor", progress([claimItem(5, uuid(1))], { nextCursor: null }), "not the last item's cursor"],
    ["an empty page with a next cursor", progress([], { nextCursor: CURSOR }), "not the last item's cursor"],
    ["an item above the result revision", progress([claimItem(10, uuid(1))]), "above the page's result revision"],
    ["a winner of another code", progress([claimItem(5, uuid(1), { codeHash: hash(2) })]), "a winner of another code"],
    ["a result revision below the stored one", progress([], { resultRevision: 6 }), "older than the results already stored"],
    ["another cursor than the requested one", progress([claimItem(5, uuid(1))], { cursor: `3:${uuid(0x40)}` }), "not the requested cursor"],
    ["another inventory", progress([], { inventoryId: uuid(3) }), "another inventory"],
    ["another snapshot", progress([], { snapshotId: uuid(3) }), "another snapshot"],
    ["an upper-case inventory id", progress([], { inventoryId: INVENTORY_ID }), "not a lower-case UUID"],
  ])("refuses %s", (_name, value, problem) => {
    const error = failure(() => check(value));
    expect(error.message).toBe("Invalid inventory progress page");
    expect(error.problems.map((p) => p.message)).toContain(problem);
  });
});
