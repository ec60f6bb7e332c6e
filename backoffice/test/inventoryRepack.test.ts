import { randomUUID } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { payloadDigest, sscc, startBackoffice, type Backoffice } from "../src/index.js";
import { DEVICE_A, DEVICE_B, INV_TENANT, ISSUER_PREFIX, KEY_A, KEY_B, OPERATOR, REPACK, REPACK_SNAPSHOT, TEMPLATE, inventorySeed, oldBox } from "./inventoryFixtures.js";
import { batch, checkBatchResponse, checkManifest, checkProgressPage, checkReceipt, event } from "./inventoryWire.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: inventorySeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(inventorySeed());
});

async function call(method: string, path: string, body?: unknown, key = KEY_A): Promise<{ status: number; body: any }> {
  const res = await fetch(`${bo.url}${path}`, { method, headers: { "Content-Type": "application/json", "x-api-key": key }, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: (await res.json()) as any };
}

const manifest = async (key = KEY_A) => checkManifest((await call("GET", `/station/inventories/${REPACK}/bundle/manifest`, undefined, key)).body);
const codes = () => bo.control.state.inventories.get(REPACK)!.snapshots[0]!.codes;
const newSscc = (serial: number) => sscc(0, ISSUER_PREFIX, serial);
const at = (s: number) => `2026-03-01T09:00:${String(s % 60).padStart(2, "0")}Z`;

const openBox = (sequence: number, boxId: string, serial: number, old = oldBox(0)) =>
  event({
    sequence,
    kind: "old_box",
    raw: old,
    verdict: "unknown",
    operatorId: OPERATOR,
    date: "2026-02-25",
    repack: { action: "open-box", boxId, oldSscc: old, newSscc: newSscc(serial), capacity: 3, productionDate: "2026-02-25" },
  });
const addItem = (sequence: number, boxId: string, code: { codeHash: string; canonicalRaw: string }, position: number, closeBox = false) =>
  event({ sequence, codeHash: code.codeHash, raw: code.canonicalRaw, operatorId: OPERATOR, date: "2026-02-25", repack: { action: "add-item", boxId, itemId: randomUUID(), position, closeBox } });
const action = (sequence: number, repack: Record<string, unknown>) => event({ sequence, kind: "repack_action", operatorId: OPERATOR, date: "2026-02-25", repack });

async function deliver(events: any[], key = KEY_A, device = key === KEY_A ? DEVICE_A : DEVICE_B) {
  const request = batch(REPACK_SNAPSHOT, events);
  const { status, body } = await call("POST", `/station/inventories/${REPACK}/event-batches`, request, key);
  expect(status).toBe(200);
  return checkBatchResponse(body, request, REPACK, device);
}

describe("repack inventories", () => {
  it("give each joining device its own SSCC block of the nine-digit prefix, extension 0, with the box template", async () => {
    const a = (await call("POST", `/station/inventories/${REPACK}/join`, { operatorId: OPERATOR })).body;
    checkManifest(a);
    expect(a).toMatchObject({
      mode: "repack",
      boxCapacity: 3,
      boxLabelTemplate: { id: TEMPLATE, name: "Box 58×40", spec: expect.objectContaining({ language: "zpl" }) },
      sscc: { allocationOrder: 1, issuerPrefix: ISSUER_PREFIX, extensionDigit: 0, fromSerial: 5000, toSerial: 5099, consumedThroughSerial: null },
      ssccRevokedFrom: [],
      ssccRevokedBlocks: [],
    });
    expect((await manifest(KEY_B)).sscc).toMatchObject({ fromSerial: 5100, toSerial: 5199 });
    expect((await manifest()).sscc).toEqual(a.sscc);
  });

  it("open an old box without claims, and the block's cursor follows the highest new SSCC received", async () => {
    await manifest();
    const boxes = [randomUUID(), randomUUID(), randomUUID()];
    const answer = await deliver([openBox(1, boxes[0]!, 5003), openBox(2, boxes[1]!, 5001, oldBox(1)), openBox(3, boxes[2]!, 5400, oldBox(2))]);
    expect(answer.outcomes.map((o: any) => [o.status, o.claims.length])).toEqual([["applied", 0], ["applied", 0], ["applied", 0]]);
    expect((await manifest()).sscc.consumedThroughSerial).toBe(5003);
    expect(bo.control.inventories.view(REPACK).boxes.map((b) => [b.deviceId, b.state, b.newSscc])).toEqual([
      [DEVICE_A, "open", newSscc(5003)],
      [DEVICE_A, "open", newSscc(5001)],
      [DEVICE_A, "open", newSscc(5400)],
    ]);
    const again = await deliver([openBox(4, boxes[0]!, 5004), openBox(5, randomUUID(), 5003)]);
    expect(again.outcomes.map((o: any) => o.status)).toEqual(["rejected", "rejected"]);
  });

  it("claim an added item, close the box with its last one, and add nothing another device won or to another device's box", async () => {
    const [c1, c2, c3, c4, c5] = codes();
    const boxId = randomUUID();
    await deliver([openBox(1, boxId, 5000)]);
    bo.control.inventories.claimElsewhere(REPACK, { codeHash: c3!.codeHash });
    const answer = await deliver([addItem(2, boxId, c1!, 1), addItem(3, boxId, c3!, 2), addItem(4, boxId, c2!, 2), addItem(5, boxId, c4!, 3, true)]);
    expect(answer.outcomes.map((o: any) => o.status)).toEqual(["applied", "duplicate", "applied", "applied"]);
    const box = bo.control.inventories.view(REPACK).boxes[0]!;
    expect([box.state, box.items.map((i) => i.codeHash)]).toEqual(["closed", [c1!.codeHash, c2!.codeHash, c4!.codeHash]]);
    // A closed box takes no more items; the code is claimed all the same.
    expect((await deliver([addItem(6, boxId, codes()[6]!, 4)])).outcomes[0].status).toBe("applied");
    expect(bo.control.inventories.view(REPACK).boxes[0]!.items).toHaveLength(3);
    const stranger = await deliver([addItem(1, boxId, c5!, 4), addItem(2, randomUUID(), c5!, 1)], KEY_B);
    expect(stranger.outcomes.map((o: any) => o.status)).toEqual(["rejected", "rejected"]);
    expect(bo.control.inventories.view(REPACK).results.map((r) => r.codeHash)).not.toContain(c5!.codeHash);
  });

  it("take the other repack actions of the box's owner", async () => {
    const [c1, c2] = codes();
    const boxId = randomUUID();
    await deliver([openBox(1, boxId, 5000), addItem(2, boxId, c1!, 1), addItem(3, boxId, c2!, 2)]);
    const last = bo.control.inventories.view(REPACK).boxes[0]!.items[1]!;
    const answer = await deliver([
      action(4, { action: "remove-last", boxId, itemId: last.itemId, changedAt: at(4) }),
      action(5, { action: "clear-box", boxId, changedAt: at(5) }),
      action(6, { action: "change-date", boxId, productionDate: "2026-02-26", changedAt: at(6) }),
      action(7, { action: "close-incomplete", boxId, changedAt: at(7) }),
      event({
        sequence: 8,
        kind: "repack_action",
        operatorId: OPERATOR,
        identity: `repack_action:print-outcome:${boxId}:1`,
        repack: { action: "print-outcome", boxId, sscc: newSscc(5000), attemptId: randomUUID(), attemptNumber: 1, result: "printed", errorCode: null, attemptedAt: at(8), completedAt: at(9) },
      }),
    ]);
    expect(answer.outcomes.map((o: any) => o.status)).toEqual(["applied", "applied", "applied", "applied", "applied"]);
    expect(bo.control.inventories.view(REPACK).boxes[0]).toMatchObject({ state: "closed", printed: true, productionDate: "2026-02-26", items: [{ removed: true }, { removed: true }] });
    const other = await deliver([action(1, { action: "resolve-conflict", boxId, reason: "claim-lost", changedAt: at(1) })], KEY_B);
    expect(other.outcomes[0].status).toBe("rejected");
  });

  it("stream another device's claim of a box item and the administrator's box corrections", async () => {
    const [c1, c2] = codes();
    const boxId = randomUUID();
    await manifest();
    await deliver([openBox(1, boxId, 5000), addItem(2, boxId, c1!, 1), addItem(3, boxId, c2!, 2)]);
    const start = checkProgressPage((await call("GET", `/station/inventories/${REPACK}/progress`)).body, REPACK, REPACK_SNAPSHOT, null);
    const winner = bo.control.inventories.claimBoxItem(REPACK, boxId);
    bo.control.inventories.removeItem(REPACK, boxId, c1!.codeHash);
    bo.control.inventories.invalidateBox(REPACK, boxId);
    bo.control.inventories.reprint(REPACK, boxId);
    const page = checkProgressPage(
      (await call("GET", `/station/inventories/${REPACK}/progress?cursor=${encodeURIComponent(start.nextCursor)}&limit=200`)).body,
      REPACK,
      REPACK_SNAPSHOT,
      start.nextCursor,
      start.resultRevision,
    );
    expect(page.items).toMatchObject([
      { kind: "claim", codeHash: c2!.codeHash, winner: { ...winner, codeHash: c2!.codeHash } },
      { kind: "remove_item", boxId, codeHash: c1!.codeHash, ownerDeviceId: DEVICE_A },
      { kind: "invalidate_box", boxId, ownerDeviceId: DEVICE_A },
      { kind: "reprint", boxId, ownerDeviceId: DEVICE_A },
    ]);
    expect(winner.deviceId).not.toBe(DEVICE_A);
    expect(bo.control.inventories.view(REPACK).boxes[0]!.state).toBe("invalidated");
  });

  it("hand a device a block of a higher order with the old one revoked, or without it once the old one is used up", async () => {
    await manifest();
    expect(bo.control.inventories.setSsccBlock(REPACK, DEVICE_A, { fromSerial: 5000, toSerial: 5099, consumedThroughSerial: 5009 })).toMatchObject({ consumedThroughSerial: 5009 });
    expect((await manifest()).sscc).toMatchObject({ allocationOrder: 1, fromSerial: 5000, toSerial: 5099, consumedThroughSerial: 5009 });
    bo.control.inventories.nextSsccBlock(REPACK, DEVICE_A);
    const revoked = await manifest();
    expect(revoked).toMatchObject({
      sscc: { allocationOrder: 2, fromSerial: 5100, toSerial: 5199, consumedThroughSerial: null },
      ssccRevokedFrom: [5000],
      ssccRevokedBlocks: [{ allocationOrder: 1, fromSerial: 5000, toSerial: 5099 }],
    });
    bo.control.inventories.nextSsccBlock(REPACK, DEVICE_A, { revokeOld: false, size: 10 });
    expect(await manifest()).toMatchObject({ sscc: { allocationOrder: 3, fromSerial: 5200, toSerial: 5209 }, ssccRevokedFrom: [5000], ssccRevokedBlocks: [{ allocationOrder: 1 }] });
    expect(() => bo.control.inventories.nextSsccBlock(REPACK, DEVICE_A, { fromSerial: 5205 })).toThrow();
    expect(() => bo.control.inventories.setSsccBlock(REPACK, DEVICE_A, { fromSerial: 10, toSerial: 5, consumedThroughSerial: null })).toThrow();
    // The cursor follows open boxes of the live block only.
    await deliver([openBox(1, randomUUID(), 5050), openBox(2, randomUUID(), 5204, oldBox(1))]);
    expect((await manifest()).sscc.consumedThroughSerial).toBe(5204);
  });

  it("take repack events decided under grants on the evidence route", async () => {
    const [c1] = codes();
    const grantId = randomUUID();
    const compact = bo.control.grants.sign("task", { tenantId: INV_TENANT, deviceId: DEVICE_A, taskKind: "inventory", taskId: REPACK, eventTypes: ["inventory.repack.v1", "inventory.box.close.v1"], grantId });
    const boxId = randomUUID();
    await deliver([openBox(1, boxId, 5000)]);
    const request = batch(REPACK_SNAPSHOT, [addItem(2, boxId, c1!, 1, true)]);
    const envelope = {
      protocol: "offline-grants-v1",
      batchId: request.batchId,
      payloadDigest: payloadDigest(request),
      grants: [compact],
      eventGrants: { "/events/0#inventory.repack.v1": grantId, "/events/0#inventory.box.close.v1": grantId },
      payload: request,
    };
    const { body } = await call("POST", `/station/grants/v1/evidence/inventories/${REPACK}/event-batches`, envelope);
    checkReceipt(body, request.batchId);
    checkBatchResponse(body.reconciliation.result, request, REPACK, DEVICE_A);
    expect(bo.control.inventories.view(REPACK).boxes[0]!.state).toBe("closed");
  });

  it("takes the repack controls over HTTP", async () => {
    const control = async (path: string, body: unknown) => {
      const res = await fetch(`${bo.url}/__control${path}`, { method: "POST", headers: { "x-control-token": bo.controlToken }, body: JSON.stringify(body) });
      return { status: res.status, body: (await res.json()) as any };
    };
    const [c1] = codes();
    const boxId = randomUUID();
    await deliver([openBox(1, boxId, 5000), addItem(2, boxId, c1!, 1)]);
    expect((await control("/inventories/sscc-block", { inventoryId: REPACK, deviceId: DEVICE_A, fromSerial: 5000, toSerial: 5099, consumedThroughSerial: 5009 })).body).toMatchObject({ consumedThroughSerial: 5009 });
    expect((await control("/inventories/next-sscc-block", { inventoryId: REPACK, deviceId: DEVICE_A })).body).toMatchObject({ allocationOrder: 2 });
    expect((await control("/inventories/claim-box-item", { inventoryId: REPACK, boxId })).body.winner.codeHash).toBe(c1!.codeHash);
    for (const path of ["/inventories/remove-item", "/inventories/invalidate-box", "/inventories/reprint"]) expect((await control(path, { inventoryId: REPACK, boxId })).status).toBe(200);
    expect((await control("/inventories/reprint", { inventoryId: REPACK, boxId: randomUUID() })).status).toBe(400);
  });
});
