import { randomUUID } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, INVENTORY_WORLD, payloadDigest, startBackoffice, type Backoffice } from "../src/index.js";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, DEVICE_B, FIXED_AT, INV_TENANT, KEY_A, KEY_B, OPERATOR, OTHER_LINE, PRODUCT, oldBox, inventorySeed } from "./inventoryFixtures.js";
import { batch, checkBatchResponse, checkCodePage, checkManifest, checkProgressPage, checkReceipt, contentDigestOf, event } from "./inventoryWire.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: inventorySeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(inventorySeed());
});

type Answer = { status: number; body: any };

async function call(method: string, path: string, body?: unknown, key = KEY_A): Promise<Answer> {
  const res = await fetch(`${bo.url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: body === undefined ? undefined : typeof body === "string" || body instanceof Uint8Array ? (body as string) : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text === "" ? undefined : JSON.parse(text) };
}

const get = (path: string, key = KEY_A) => call("GET", path, undefined, key);
const post = (path: string, body: unknown, key = KEY_A) => call("POST", path, body, key);
const batches = (id = CHECK) => `/station/inventories/${id}/event-batches`;

async function manifestOf(id = CHECK, key = KEY_A) {
  const { status, body } = await get(`/station/inventories/${id}/bundle/manifest`, key);
  expect(status).toBe(200);
  return checkManifest(body);
}

async function allCodes(id = CHECK): Promise<{ codes: any[]; pages: any[] }> {
  const manifest = await manifestOf(id);
  const pages: any[] = [];
  let cursor: string | null = null;
  do {
    const query: string = cursor === null ? "?limit=200" : `?limit=200&cursor=${encodeURIComponent(cursor)}`;
    const { status, body } = await get(`/station/inventories/${id}/bundle/codes${query}`);
    expect(status).toBe(200);
    pages.push(checkCodePage(body, manifest, cursor));
    cursor = body.nextCursor;
  } while (cursor !== null);
  return { codes: pages.flatMap((p) => p.items), pages };
}

const item = (code: { codeHash: string; canonicalRaw: string }, sequence: number, extra: Record<string, unknown> = {}) =>
  event({ sequence, codeHash: code.codeHash, raw: code.canonicalRaw, operatorId: OPERATOR, date: "2026-02-25", ...extra });

async function deliver(events: any[], key = KEY_A, change: Record<string, unknown> = {}, id = CHECK) {
  const request = batch(CHECK_SNAPSHOT, events, change);
  const answer = await post(batches(id), request, key);
  return { request, ...answer };
}

describe("inventory manifest and code pages", () => {
  it("serves 1,000 codes in five pages of 200 by ascending hash, each after the cursor, whose digests add up to the manifest's", async () => {
    const manifest = await manifestOf();
    expect(manifest).toMatchObject({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, snapshotFixedAt: FIXED_AT, codeCount: 1000, mode: "check", sscc: null, boxLabelTemplate: null });
    const { codes, pages } = await allCodes();
    expect(pages.map((p) => p.items.length)).toEqual([200, 200, 200, 200, 200]);
    expect(pages.map((p) => p.nextCursor)).toEqual([...pages.slice(0, 4).map((p) => p.items[199].codeHash), null]);
    expect(contentDigestOf(codes)).toBe(manifest.contentDigest);
    expect(new Set(codes.map((c) => c.parentSscc).filter(Boolean)).size).toBe(10);
    expect(codes.filter((c) => c.protected).length).toBeGreaterThan(0);
    expect(codes.filter((c) => !c.expected && !c.protected).length).toBeGreaterThan(0);
    // A manifest asked again is the same text: the station compares it so.
    expect(JSON.stringify(await manifestOf())).toBe(JSON.stringify(manifest));
  });

  it("answers a smaller page when asked, and the page after a cursor that is no code", async () => {
    const manifest = await manifestOf();
    const first = (await get(`/station/inventories/${CHECK}/bundle/codes?limit=7`)).body;
    checkCodePage(first, manifest, null);
    expect(first.items).toHaveLength(7);
    const cursor = first.items[3].codeHash.slice(0, 63) + "f";
    const after = (await get(`/station/inventories/${CHECK}/bundle/codes?limit=2&cursor=${cursor}`)).body;
    checkCodePage(after, manifest, cursor);
    expect(after.items[0].codeHash > cursor).toBe(true);
  });

  it.each([
    ["limit 0", "?limit=0"],
    ["limit 201", "?limit=201"],
    ["a limit that is no number", "?limit=two"],
    ["a cursor in capitals", `?cursor=${"A".repeat(64)}`],
    ["a short cursor", "?cursor=abc"],
  ])("refuses %s with 400", async (_, query) => {
    expect((await get(`/station/inventories/${CHECK}/bundle/codes${query}`)).status).toBe(400);
  });

  it("answers 404 for an inventory that does not exist or belongs to another tenant", async () => {
    await bo.control.seed({ tenants: [{ id: "t-2", organizationName: "Other" }], devices: [{ id: randomUUID(), tenantId: "t-2", name: "S", lineId: null, apiKey: "k-2" }] });
    expect((await get(`/station/inventories/${randomUUID()}/bundle/manifest`)).body.code).toBe("INVENTORY_NOT_FOUND");
    expect((await get(`/station/inventories/${CHECK}/bundle/manifest`, "k-2")).status).toBe(404);
    expect((await get(`/station/inventories/${CHECK}/bundle/codes`, "k-2")).status).toBe(404);
  });

  it("serves a last page one code short, or a code whose flag contradicts its facts, when told", async () => {
    const manifest = await manifestOf();
    bo.control.inventories.spoilCodePages(CHECK, "short-last-page");
    let cursor: string | null = null;
    const codes: any[] = [];
    do {
      const page: any = (await get(`/station/inventories/${CHECK}/bundle/codes${cursor ? `?cursor=${cursor}` : ""}`)).body;
      checkCodePage(page, manifest, cursor);
      codes.push(...page.items);
      cursor = page.nextCursor;
    } while (cursor !== null);
    expect(codes).toHaveLength(999);
    expect(contentDigestOf(codes)).not.toBe(manifest.contentDigest);

    bo.control.inventories.spoilCodePages(CHECK, "wrong-expected");
    const page = (await get(`/station/inventories/${CHECK}/bundle/codes`)).body;
    expect(() => checkCodePage(page, manifest, null)).toThrow();
    bo.control.inventories.spoilCodePages(CHECK, null);
    checkCodePage((await get(`/station/inventories/${CHECK}/bundle/codes`)).body, manifest, null);
  });

  it("names no shelf life for a product whose shelf life is zero", async () => {
    bo.control.state.products.get(PRODUCT)!.shelfLifeDays = 0;
    expect((await manifestOf()).shelfLifeDays).toBeNull();
  });

  it("fixes a newer snapshot on demand, or one fixed earlier for a rollback", async () => {
    const before = await manifestOf();
    const newer = bo.control.inventories.newSnapshot(CHECK);
    const after = await manifestOf();
    expect(after.snapshotId).toBe(newer.id);
    expect(after.snapshotFixedAt > before.snapshotFixedAt).toBe(true);
    expect(after.contentDigest).toBe(before.contentDigest);
    expect(after.combinedDigest).not.toBe(before.combinedDigest);
    bo.control.inventories.newSnapshot(CHECK, { fixedAt: "2026-02-01T00:00:00.000Z" });
    expect((await manifestOf()).snapshotFixedAt).toBe("2026-02-01T00:00:00.000Z");
  });
});

describe("POST /station/inventories/{id}/event-batches", () => {
  it("claims a code for the first device, names that winner to the next, and echoes each scan time as sent", async () => {
    const { codes } = await allCodes();
    const loose = codes.filter((c) => c.parentSscc === null);
    const first = await deliver([item(loose[0], 1, { scannedAt: "2026-03-01T11:00:00.5+03:00" }), item(loose[1], 5)]);
    expect(first.status).toBe(200);
    checkBatchResponse(first.body, first.request, CHECK, DEVICE_A);
    expect(first.body.outcomes.map((o: any) => [o.status, o.reasonCode, o.claimedCount])).toEqual([["applied", "CLAIM_APPLIED", 1], ["applied", "CLAIM_APPLIED", 1]]);
    expect(first.body.outcomes[0].claims[0].winner.scannedAt).toBe("2026-03-01T11:00:00.5+03:00");

    // Another device, and this device again, lose to the first claim.
    const second = await deliver([item(loose[0], 1)], KEY_B);
    checkBatchResponse(second.body, second.request, CHECK, DEVICE_B);
    expect(second.body.outcomes[0]).toMatchObject({
      status: "duplicate",
      reasonCode: "CLAIM_LOST",
      claimedCount: 0,
      conflictCount: 1,
      claims: [{ status: "duplicate", winner: { eventId: first.request.events[0].eventId, deviceId: DEVICE_A, scannedAt: "2026-03-01T11:00:00.5+03:00" } }],
    });
    const again = await deliver([item(loose[1], 9)]);
    checkBatchResponse(again.body, again.request, CHECK, DEVICE_A);
    expect(again.body.outcomes[0].status).toBe("duplicate");
    expect(bo.control.inventories.view(CHECK).results.map((r) => r.winner.deviceId)).toEqual([DEVICE_A, DEVICE_A]);
  });

  it("claims the unclaimed codes of a known box, loses a box whose codes are all claimed, and applies an old box without claims", async () => {
    const { codes } = await allCodes();
    const box = oldBox(0);
    const children = codes.filter((c) => c.parentSscc === box);
    expect(children).toHaveLength(20);
    const boxEvent = (sequence: number) => event({ sequence, kind: "known_box", raw: box, operatorId: OPERATOR, date: "2026-02-25" });
    const unknownBox = oldBox(500);
    const first = await deliver([item(children[3], 1), boxEvent(2), event({ sequence: 3, kind: "old_box", raw: unknownBox, operatorId: OPERATOR, verdict: "unknown" })]);
    checkBatchResponse(first.body, first.request, CHECK, DEVICE_A);
    const [, boxOutcome, oldOutcome] = first.body.outcomes;
    expect([boxOutcome.status, boxOutcome.claimedCount, boxOutcome.conflictCount]).toEqual(["applied", 19, 1]);
    expect(boxOutcome.claims.map((c: any) => c.codeHash)).toEqual(children.map((c) => c.codeHash));
    expect([oldOutcome.status, oldOutcome.claims]).toEqual(["applied", []]);
    const second = await deliver([boxEvent(1)], KEY_B);
    checkBatchResponse(second.body, second.request, CHECK, DEVICE_B);
    expect([second.body.outcomes[0].status, second.body.outcomes[0].conflictCount]).toEqual(["duplicate", 20]);
  });

  it("claims an unknown code too, so a second device's scan of it is a duplicate", async () => {
    const stranger = { codeHash: "0".repeat(63) + "1", canonicalRaw: "0104601234567893" + "21stranger" };
    const first = await deliver([item(stranger, 1, { verdict: "unknown" })]);
    checkBatchResponse(first.body, first.request, CHECK, DEVICE_A);
    expect(first.body.outcomes[0].status).toBe("applied");
    expect(bo.control.inventories.view(CHECK).results[0]!.classification).toBe("unknown");
    expect((await deliver([item(stranger, 1, { verdict: "unknown" })], KEY_B)).body.outcomes[0].status).toBe("duplicate");
  });

  it("answers a batch sent again as a replay with its claims, and its id with other content 409", async () => {
    const { codes } = await allCodes();
    const sent = await deliver([item(codes[0], 1), item(codes[1], 2)]);
    const revision = sent.body.resultRevision;
    const resend = await post(batches(), sent.request);
    checkBatchResponse(resend.body, sent.request, CHECK, DEVICE_A);
    expect(resend.body.outcomes.map((o: any) => [o.status, o.reasonCode])).toEqual([["replay", "BATCH_REPLAY"], ["replay", "BATCH_REPLAY"]]);
    expect(resend.body.outcomes.map((o: any) => o.claims)).toEqual(sent.body.outcomes.map((o: any) => o.claims));
    expect(resend.body.resultRevision).toBe(revision);
    const other = batch(CHECK_SNAPSHOT, [item(codes[2], 3)], { batchId: sent.request.batchId });
    expect(await post(batches(), other)).toMatchObject({ status: 409, body: { code: "INVENTORY_BATCH_CONFLICT" } });
    expect((await post(batches(), sent.request, KEY_B)).status).toBe(409);
    expect(bo.control.inventories.view(CHECK).events).toHaveLength(2);
  });

  it("answers an event sent again in a new batch as a replay, and another event under a used sequence as rejected; gaps are fine", async () => {
    const { codes } = await allCodes();
    const first = await deliver([item(codes[0], 4), item(codes[1], 10)]);
    const next = await deliver([first.request.events[1], item(codes[2], 11), item(codes[3], 40)]);
    checkBatchResponse(next.body, next.request, CHECK, DEVICE_A);
    expect(next.body.outcomes.map((o: any) => o.status)).toEqual(["replay", "applied", "applied"]);
    const reused = await deliver([item(codes[4], 40)]);
    checkBatchResponse(reused.body, reused.request, CHECK, DEVICE_A);
    expect(reused.body.outcomes[0]).toMatchObject({ status: "rejected", reasonCode: "INVENTORY_EVENT_REJECTED", claims: [] });
  });

  it("quarantines the events of a closed or completed inventory, and a replay of them stays quarantined", async () => {
    const { codes } = await allCodes();
    bo.control.inventories.close(CHECK);
    const sent = await deliver([item(codes[0], 1)]);
    checkBatchResponse(sent.body, sent.request, CHECK, DEVICE_A);
    expect(sent.body.outcomes[0]).toMatchObject({ status: "quarantined", reasonCode: "INVENTORY_CLOSED", claims: [] });
    const resend = await post(batches(), sent.request);
    checkBatchResponse(resend.body, sent.request, CHECK, DEVICE_A);
    expect(resend.body.outcomes[0].status).toBe("quarantined");
    bo.control.inventories.close(CHECK, { completed: true });
    expect((await deliver([item(codes[1], 2)])).body.outcomes[0].reasonCode).toBe("INVENTORY_COMPLETED");
    expect(bo.control.inventories.view(CHECK).results).toEqual([]);
  });

  it("rejects events that contradict their kind, and a batch of a snapshot the inventory never had with 409", async () => {
    const { codes } = await allCodes();
    const sent = await deliver([
      item(codes[0], 1, { identity: `item:${codes[1].codeHash}` }),
      event({ sequence: 2, kind: "known_box", raw: oldBox(777), operatorId: OPERATOR }),
      event({ sequence: 3, kind: "repack_action", operatorId: OPERATOR, repack: { action: "clear-box", boxId: randomUUID(), changedAt: "2026-03-01T08:00:00Z" } }),
    ]);
    checkBatchResponse(sent.body, sent.request, CHECK, DEVICE_A);
    expect(sent.body.outcomes.map((o: any) => o.status)).toEqual(["rejected", "rejected", "rejected"]);
    const stray = batch(randomUUID(), [item(codes[0], 9)]);
    expect(await post(batches(), stray)).toMatchObject({ status: 409, body: { code: "INVENTORY_SNAPSHOT_UNKNOWN" } });
  });

  const e1 = () => event({ sequence: 1, codeHash: "a".repeat(64), raw: "raw", operatorId: OPERATOR });
  const e2 = () => event({ sequence: 2, codeHash: "b".repeat(64), raw: "raw", operatorId: OPERATOR });
  const deep = `${"[".repeat(10_000)}${"]".repeat(10_000)}`;
  const hostile: Array<[string, () => unknown]> = [
    ["a list", () => []],
    ["a digest of other content", () => batch(CHECK_SNAPSHOT, [e1()], { payloadDigest: "0".repeat(64) })],
    ["an unknown member", () => batch(CHECK_SNAPSHOT, [e1()], { extra: true })],
    ["an unknown event member", () => batch(CHECK_SNAPSHOT, [{ ...e1(), note: "x" }])],
    ["no events", () => batch(CHECK_SNAPSHOT, [], { sequenceCeiling: 1 })],
    ["101 events", () => batch(CHECK_SNAPSHOT, Array.from({ length: 101 }, (_, i) => event({ sequence: i + 1, codeHash: "c".repeat(64), raw: "r", operatorId: OPERATOR })))],
    ["a sequence that is a text", () => batch(CHECK_SNAPSHOT, [{ ...e1(), deviceSequence: "1" }], { sequenceCeiling: 1 })],
    ["events out of order", () => batch(CHECK_SNAPSHOT, [e2(), e1()], { sequenceCeiling: 1 })],
    ["a ceiling above the last sequence", () => batch(CHECK_SNAPSHOT, [e1(), e2()], { sequenceCeiling: 3 })],
    ["one event id twice", () => batch(CHECK_SNAPSHOT, [e1(), { ...e2(), eventId: "" }].map((e, _, all) => ({ ...e, eventId: all[0]!.eventId })))],
    ["an event id in capitals", () => batch(CHECK_SNAPSHOT, [{ ...e1(), eventId: randomUUID().toUpperCase() }])],
    ["a scan time without a zone", () => batch(CHECK_SNAPSHOT, [{ ...e1(), scannedAt: "2026-03-01T08:00:00" }])],
    ["a production date that does not exist", () => batch(CHECK_SNAPSHOT, [{ ...e1(), activeProductionDate: "2026-02-30" }])],
    ["a repack action on an item scan's kind", () => batch(CHECK_SNAPSHOT, [{ ...e1(), kind: "repack_action" }])],
    ["a batch id of 129 characters", () => batch(CHECK_SNAPSHOT, [e1()], { batchId: "b".repeat(129) })],
    ["a nesting 10,000 deep", () => JSON.stringify(batch(CHECK_SNAPSHOT, [e1()])).replace(/}$/, `,"deep":${deep}}`)],
    // Read with replacement characters this batch would be a valid one.
    ["invalid UTF-8 in a text", () => {
      const text = JSON.stringify(batch(CHECK_SNAPSHOT, [event({ sequence: 1, codeHash: "a".repeat(64), raw: "01\ufffd", operatorId: OPERATOR })]));
      const bytes = Buffer.from(text, "utf8");
      const at = bytes.indexOf(Buffer.from("\ufffd", "utf8"));
      return Buffer.concat([bytes.subarray(0, at), Buffer.from([0xff]), bytes.subarray(at + 3)]);
    }],
  ];
  it.each(hostile)("refuses %s with 400 and claims nothing", async (_, body) => {
    const { status, body: refusal } = await post(batches(), body());
    expect(status).toBe(400);
    expect(refusal.message).toEqual(expect.any(String));
    expect(bo.control.inventories.view(CHECK).events).toEqual([]);
  });

  it("refuses a body over the size limit with 413, and a call without a key with 401", async () => {
    expect((await post(batches(), { pad: "x".repeat(2 * 1024 * 1024) })).status).toBe(413);
    expect((await post(batches(), {}, "")).status).toBe(401);
  });
});

describe("GET /station/inventories/{id}/progress", () => {
  it("streams claims by revision and id in pages of 200, with the last item's cursor, then an empty page", async () => {
    const { codes } = await allCodes();
    for (let n = 0; n < 3; n++) {
      const events = codes.slice(n * 100, n * 100 + 100).map((c, i) => item(c, n * 100 + i + 1));
      expect((await deliver(events, n === 1 ? KEY_B : KEY_A)).status).toBe(200);
    }
    const winner = bo.control.inventories.claimElsewhere(CHECK, { codeHash: codes[500].codeHash, scannedAt: "2026-03-01T07:00:00Z" });
    await manifestOf();
    const page1 = checkProgressPage((await get(`/station/inventories/${CHECK}/progress?limit=200`)).body, CHECK, CHECK_SNAPSHOT, null);
    expect(page1.items).toHaveLength(200);
    expect(page1.resultRevision).toBe(4);
    const page2 = checkProgressPage((await get(`/station/inventories/${CHECK}/progress?cursor=${encodeURIComponent(page1.nextCursor)}&limit=200`)).body, CHECK, CHECK_SNAPSHOT, page1.nextCursor, 4);
    expect(page2.items).toHaveLength(101);
    expect(page2.items[100]).toMatchObject({ kind: "claim", codeHash: codes[500].codeHash, classification: expect.any(String), winner });
    const end = checkProgressPage((await get(`/station/inventories/${CHECK}/progress?cursor=${encodeURIComponent(page2.nextCursor)}`)).body, CHECK, CHECK_SNAPSHOT, page2.nextCursor, 4);
    expect(end).toMatchObject({ items: [], nextCursor: null });
    const claims = [...page1.items, ...page2.items];
    expect(new Set(claims.map((c: any) => c.codeHash)).size).toBe(301);
    expect(claims.filter((c: any) => c.winner.deviceId === DEVICE_B)).toHaveLength(100);
  });

  it("classifies each claim by its snapshot code and names the scan's date", async () => {
    const { codes } = await allCodes();
    const kinds = ["expected", "protected", "ineligible"].map((k) => codes.find((c) => (k === "protected" ? c.protected : k === "expected" ? c.expected : !c.expected && !c.protected)));
    await deliver(kinds.map((c, i) => item(c, i + 1, { date: "2026-02-27" })));
    const page = checkProgressPage((await get(`/station/inventories/${CHECK}/progress`)).body, CHECK, CHECK_SNAPSHOT, null);
    const byHash = new Map(page.items.map((i: any) => [i.codeHash, i]));
    expect(kinds.map((c) => (byHash.get(c.codeHash) as any).classification)).toEqual(["expected", "protected", "ineligible"]);
    expect(page.items.every((i: any) => i.observedProductionDate === "2026-02-27")).toBe(true);
    bo.control.inventories.correct(CHECK, kinds[0].codeHash, { classification: "voided" });
    const next = checkProgressPage((await get(`/station/inventories/${CHECK}/progress?cursor=${encodeURIComponent(page.nextCursor)}`)).body, CHECK, CHECK_SNAPSHOT, page.nextCursor);
    expect(next.items).toMatchObject([{ kind: "correction", codeHash: kinds[0].codeHash, classification: "voided" }]);
  });

  it("names the snapshot the device works on: that of its batches, or a new one only once it was sent every page", async () => {
    const { codes } = await allCodes();
    await deliver([item(codes[0], 1)]);
    const progressSnapshot = async () => (await get(`/station/inventories/${CHECK}/progress`)).body.snapshotId;
    const newer = bo.control.inventories.newSnapshot(CHECK);
    await manifestOf();
    expect(await progressSnapshot()).toBe(CHECK_SNAPSHOT);
    const all = await allCodes();
    expect(all.pages[0].snapshotId).toBe(newer.id);
    const page = (await get(`/station/inventories/${CHECK}/progress`)).body;
    checkProgressPage(page, CHECK, newer.id, null);
    expect((await get(`/station/inventories/${CHECK}/progress`, KEY_B)).body.snapshotId).toBe(newer.id);
  });

  it.each(["0:" + randomUUID(), "1:not-an-id", "abc", `1:${randomUUID().toUpperCase()}`])("refuses the cursor %s with 400", async (cursor) => {
    expect((await get(`/station/inventories/${CHECK}/progress?cursor=${encodeURIComponent(cursor)}`)).status).toBe(400);
  });

  it("refuses a limit over 200 with 400", async () => {
    expect((await get(`/station/inventories/${CHECK}/progress?limit=201`)).status).toBe(400);
  });
});

describe("POST /station/inventories/{id}/leave", () => {
  const leave = (facts: Record<string, unknown>, key = KEY_A) => post(`/station/inventories/${CHECK}/leave`, facts, key);

  it("answers left, again for the same request, and 409 for its id with other facts or from another device", async () => {
    const facts = { pendingEventCount: 0, openBoxCount: 0, requestId: "activation-1" };
    expect(await leave(facts)).toEqual({ status: 200, body: { outcome: "left" } });
    expect(await leave(facts)).toEqual({ status: 200, body: { outcome: "left" } });
    expect((await leave({ ...facts, openBoxCount: 1 })).status).toBe(409);
    expect((await leave(facts, KEY_B)).status).toBe(409);
    expect(bo.control.inventories.view(CHECK).leaves).toMatchObject([{ requestId: "activation-1", deviceId: DEVICE_A, route: "plain" }]);
  });

  it.each<[string, unknown]>([
    ["no request id", { pendingEventCount: 0, openBoxCount: 0 }],
    ["a count that is a text", { pendingEventCount: "0", openBoxCount: 0, requestId: "r" }],
    ["a negative count", { pendingEventCount: -1, openBoxCount: 0, requestId: "r" }],
    ["an unknown member", { pendingEventCount: 0, openBoxCount: 0, requestId: "r", force: true }],
    ["a request id of 201 characters", { pendingEventCount: 0, openBoxCount: 0, requestId: "r".repeat(201) }],
    ["a list", [1]],
    ["invalid UTF-8", Buffer.concat([Buffer.from('{"requestId":"'), Buffer.from([0xc3]), Buffer.from('","pendingEventCount":0,"openBoxCount":0}')])],
  ])("refuses %s with 400", async (_, body) => {
    expect((await leave(body as Record<string, unknown>)).status).toBe(400);
    expect(bo.control.inventories.view(CHECK).leaves).toEqual([]);
  });
});

describe("inventory evidence", () => {
  const grant = (change: Record<string, unknown> = {}) => {
    const grantId = randomUUID();
    const compact = bo.control.grants.sign("task", {
      tenantId: INV_TENANT,
      deviceId: DEVICE_A,
      taskKind: "inventory",
      taskId: CHECK,
      eventTypes: ["inventory.scan.v1", "inventory.close.v1"],
      grantId,
      ...change,
    });
    return { grantId, compact };
  };
  const envelope = (payload: any, pointers: Record<string, { grantId: string; compact: string }>, batchId = payload.batchId) => ({
    protocol: "offline-grants-v1",
    batchId,
    payloadDigest: payloadDigest(payload),
    grants: [...new Set(Object.values(pointers).map((g) => g.compact))],
    eventGrants: Object.fromEntries(Object.entries(pointers).map(([p, g]) => [p, g.grantId])),
    payload,
  });
  const evidencePath = `/station/grants/v1/evidence/inventories/${CHECK}/event-batches`;

  it("applies a batch decided under grants as the plain route does and answers its answer in a receipt, once per batch", async () => {
    const { codes } = await allCodes();
    const g = grant();
    const request = batch(CHECK_SNAPSHOT, [item(codes[0], 1), item(codes[1], 2)]);
    const sent = envelope(request, { "/events/0#inventory.scan.v1": g, "/events/1#inventory.scan.v1": g });
    const { status, body } = await post(evidencePath, sent);
    expect(status).toBe(200);
    checkReceipt(body, request.batchId);
    expect(body).toMatchObject({ outcome: "accepted", reason: null, reconciliation: { status: "applied", statusCode: 200 } });
    checkBatchResponse(body.reconciliation.result, request, CHECK, DEVICE_A);
    const again = (await post(evidencePath, sent)).body;
    expect(again).toMatchObject({ outcome: "duplicate", reconciliation: body.reconciliation });
    const changed = (await post(evidencePath, envelope(batch(CHECK_SNAPSHOT, [item(codes[2], 3)], { batchId: request.batchId }), {}))).body;
    expect(changed).toMatchObject({ outcome: "quarantined", reconciliation: { status: "not_applied" } });
    expect(bo.control.inventories.view(CHECK).results).toHaveLength(2);
    expect(bo.control.inventories.view(CHECK).evidence).toMatchObject([
      { route: "event-batches", batchId: request.batchId, deviceId: DEVICE_A, eventGrants: { "/events/0#inventory.scan.v1": g.grantId }, receipt: { outcome: "accepted" } },
    ]);
  });

  it("takes a batch without grants (observed), and answers a batch the plain route refuses as rejected", async () => {
    const { codes } = await allCodes();
    const request = batch(CHECK_SNAPSHOT, [item(codes[0], 1)]);
    expect((await post(evidencePath, envelope(request, {}))).body).toMatchObject({ outcome: "accepted", reconciliation: { status: "applied" } });
    const invalid = { ...batch(CHECK_SNAPSHOT, [item(codes[1], 2)]), payloadDigest: "0".repeat(64) };
    expect((await post(evidencePath, envelope(invalid, {}))).body).toMatchObject({ reconciliation: { status: "rejected", statusCode: 400, result: { code: "INVENTORY_BATCH_INVALID" } } });
  });

  it("leaves under grants with the close event's grant, once per batch id", async () => {
    const g = grant();
    const facts = { pendingEventCount: 0, openBoxCount: 0 };
    const sent = envelope(facts, { "/#inventory.close.v1": g }, "activation-7");
    const path = `/station/grants/v1/evidence/inventories/${CHECK}/leave`;
    const { body } = await post(path, sent);
    checkReceipt(body, "activation-7");
    expect(body).toMatchObject({ outcome: "accepted", reconciliation: { status: "applied", statusCode: 200, result: { outcome: "left" } } });
    expect((await post(path, sent)).body.outcome).toBe("duplicate");
    expect(bo.control.inventories.view(CHECK).leaves).toMatchObject([{ requestId: "activation-7", route: "evidence" }]);
    expect((await post(path, envelope(facts, { "/#inventory.scan.v1": g }, "activation-8"))).status).toBe(400);
    expect((await post(path, envelope({ ...facts, extra: 1 }, {}, "activation-9"))).status).toBe(400);
  });

  const refusals: Array<[string, () => Promise<unknown>]> = [
    ["a grant of another inventory", async () => envelope(batch(CHECK_SNAPSHOT, [item((await allCodes()).codes[0], 1)]), { "/events/0#inventory.scan.v1": grant({ taskId: OTHER_LINE }) })],
    ["a shift grant", async () => envelope(batch(CHECK_SNAPSHOT, [item((await allCodes()).codes[0], 1)]), { "/events/0#inventory.scan.v1": grant({ taskKind: "shift" }) })],
    ["an event type the grant does not allow", async () => envelope(batch(CHECK_SNAPSHOT, [item((await allCodes()).codes[0], 1)]), { "/events/0#inventory.repack.v1": grant() })],
    ["a pointer naming no event", async () => envelope(batch(CHECK_SNAPSHOT, [item((await allCodes()).codes[0], 1)]), { "/events/3#inventory.scan.v1": grant() })],
    ["a pointer of a shift scan", async () => envelope(batch(CHECK_SNAPSHOT, [item((await allCodes()).codes[0], 1)]), { "/events/0#shift.scan.v1": grant({ eventTypes: ["shift.scan.v1"] }) })],
    ["a grant of another device", async () => envelope(batch(CHECK_SNAPSHOT, [item((await allCodes()).codes[0], 1)]), { "/events/0#inventory.scan.v1": grant({ deviceId: DEVICE_B }) })],
    ["an envelope batch id other than the payload's", async () => envelope(batch(CHECK_SNAPSHOT, [item((await allCodes()).codes[0], 1)]), {}, "other")],
    ["a payload nested too deep", async () => ({ ...envelope({ a: 1 }, {}), payload: JSON.parse(`${'{"a":'.repeat(100)}1${"}".repeat(100)}`) })],
  ];
  it.each(refusals)("refuses %s with 400 and applies nothing", async (_, body) => {
    const res = await post(evidencePath, await body());
    expect(res.status).toBe(400);
    expect(bo.control.inventories.view(CHECK).results).toEqual([]);
  });
});

describe("inventory routes and the control API", () => {
  it("answers every inventory route with a fault on every route", async () => {
    const id = bo.control.fault({ path: "*", status: 503 });
    for (const [method, path] of [["GET", `/station/inventories/${CHECK}/bundle/manifest`], ["GET", `/station/inventories/${CHECK}/progress`], ["POST", batches()]] as const) {
      expect((await call(method, path, method === "POST" ? {} : undefined)).status, path).toBe(503);
    }
    bo.control.removeFault(id);
    bo.control.fault({ path: "/station/inventories/:id/bundle/codes", status: 503, times: 1 });
    expect((await get(`/station/inventories/${CHECK}/bundle/codes`)).status).toBe(503);
    expect((await get(`/station/inventories/${CHECK}/bundle/codes`)).status).toBe(200);
  });

  it("takes claims elsewhere, closes and views an inventory over HTTP", async () => {
    const control = async (method: string, path: string, body?: unknown) => {
      const res = await fetch(`${bo.url}/__control${path}`, { method, headers: { "x-control-token": bo.controlToken }, body: body === undefined ? undefined : JSON.stringify(body) });
      return { status: res.status, body: (await res.json()) as any };
    };
    const hash = "d".repeat(64);
    const claimed = await control("POST", "/inventories/claim-elsewhere", { inventoryId: CHECK, codeHash: hash });
    expect(claimed.body.winner).toMatchObject({ codeHash: hash, deviceId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect((await control("POST", "/inventories/close", { inventoryId: CHECK })).status).toBe(200);
    const view = await control("GET", `/inventories?inventoryId=${CHECK}`);
    expect(view.body).toMatchObject({ status: "closed", results: [{ codeHash: hash }] });
    expect((await control("POST", "/inventories/claim-elsewhere", { inventoryId: CHECK, codeHash: "nope" })).status).toBe(400);
  });

  it("makes an inventory of any size on demand", async () => {
    bo.control.inventories.add({
      ...inventorySeed().inventories![0]!,
      id: "6d7e8f9a-0b1c-4dce-9f0a-f708192a3b4c",
      snapshot: { id: "7e8f9a0b-1c2d-4edf-8a1b-08192a3b4c5d", fixedAt: FIXED_AT, codes: inventorySeed({ checkCodes: 401, checkBoxes: { count: 0, size: 0 } }).inventories![0]!.snapshot.codes },
    });
    const { pages } = await allCodes("6d7e8f9a-0b1c-4dce-9f0a-f708192a3b4c");
    expect(pages.map((p) => p.items.length)).toEqual([200, 200, 1]);
  });
});

describe("the demo's inventories", () => {
  it("seeds a check inventory of 3,000 real codes, 100 boxes of 20 and 1,000 loose, whose flags follow their facts", async () => {
    const demo = await startBackoffice({ seed: demoSeed().seed, pinIterations: 10_000 });
    try {
      const world = demo.control.state.inventories.get(INVENTORY_WORLD.check.id)!;
      const codes = world.snapshots[0]!.codes;
      expect(codes).toHaveLength(3000);
      const boxes = new Map<string, number>();
      for (const c of codes) if (c.parentSscc) boxes.set(c.parentSscc, (boxes.get(c.parentSscc) ?? 0) + 1);
      expect([boxes.size, [...boxes.values()].every((n) => n === 20), codes.filter((c) => c.parentSscc === null).length]).toEqual([100, true, 1000]);
      const manifest = { ...demo.control.inventories.manifestFor(world, randomUUID()) };
      checkManifest(manifest);
      const product = demo.control.state.products.get(world.productId)!;
      for (const c of codes) {
        const moving = c.sourceState === "MOVING_BY_UD";
        const d = c.sourceProductionDate;
        expect([c.expected, c.protected]).toEqual([!moving && c.sourceStatus === "INTRODUCED" && d !== null && d >= world.productionDateFrom && d <= world.productionDateTo, moving]);
        expect(c.gtin14).toBe(product.gtin14);
      }
      expect(contentDigestOf(codes)).toBe(manifest.contentDigest);
      const repack = demo.control.state.inventories.get(INVENTORY_WORLD.repack.id)!;
      expect(checkManifest(demo.control.inventories.manifestFor(repack, randomUUID())).sscc).toMatchObject({ issuerPrefix: "460123456", extensionDigit: 0 });
    } finally {
      await demo.close();
    }
  });
  it("lists, behind the control token, what a person can scan for an inventory by its number", async () => {
    const demo = await startBackoffice({ seed: demoSeed().seed, pinIterations: 10_000 });
    try {
      const scans = (number: string, token = demo.controlToken) =>
        fetch(`${demo.url}/__control/inventories/scans?number=${encodeURIComponent(number)}`, { headers: { "x-control-token": token } });
      const countable = (id: string) => new Map(demo.control.state.inventories.get(id)!.snapshots.at(-1)!.codes.map((c) => [c.canonicalRaw, c]));

      const check = (await (await scans("INV-0001")).json()) as any;
      const checkCodes = countable(INVENTORY_WORLD.check.id);
      const from = demo.control.state.inventories.get(INVENTORY_WORLD.check.id)!.productionDateFrom;
      expect(check).toMatchObject({ inventoryId: INVENTORY_WORLD.check.id, mode: "check", barcode: INVENTORY_WORLD.check.barcode, productionDate: from });
      expect(check.codes.length).toBeGreaterThan(10);
      for (const raw of check.codes) expect(checkCodes.get(raw)).toMatchObject({ expected: true, protected: false, parentSscc: null, sourceProductionDate: from });
      expect(check.boxes.length).toBeGreaterThan(1);
      for (const box of check.boxes) {
        expect(box.productionDate).toBe(from);
        for (const raw of box.codes) expect(checkCodes.get(raw)).toMatchObject({ expected: true, protected: false, parentSscc: box.sscc, sourceProductionDate: from });
      }

      // A repack box is filled from one old box: each listed box has codes
      // of one date, more than a new box holds.
      const repack = (await (await scans("INV-0002")).json()) as any;
      const capacity = demo.control.state.inventories.get(INVENTORY_WORLD.repack.id)!.boxCapacity!;
      const repackCodes = countable(INVENTORY_WORLD.repack.id);
      expect([repack.mode, repack.codes]).toEqual(["repack", []]);
      expect(repack.boxes.length).toBeGreaterThan(1);
      for (const box of repack.boxes) {
        expect(box.codes.length).toBeGreaterThan(capacity);
        for (const raw of box.codes) expect(repackCodes.get(raw)).toMatchObject({ expected: true, protected: false, parentSscc: box.sscc, sourceProductionDate: box.productionDate });
      }

      expect((await scans("INV-9999")).status).toBe(400);
      expect((await scans("INV-0001", "wrong")).status).toBe(403);
    } finally {
      await demo.close();
    }
  });
});
