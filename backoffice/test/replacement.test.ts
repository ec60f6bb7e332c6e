import { randomUUID } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { API_KEY, DEVICE, OTHER_KEY, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const call = async (method: "GET" | "POST", path: string, body?: unknown, key: string = API_KEY) => {
  const res = await fetch(`${bo.url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", "x-api-key": key },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  return { status: res.status, body: (await res.json()) as any };
};
const INTENT = "/station/device-replacement-intent/v1";
const READINESS = "/station/device-replacement-readiness";
const ACK = "/station/device-replacement-intent/v1/acknowledge";

const zero = { scans: 0, inventories: 0, shiftClosures: 0, productLabels: 0, boxes: 0, exceptions: 0 };
const report = (intentId: string, change: Record<string, unknown> = {}) => ({
  requestId: randomUUID(),
  intentId,
  credentialEpoch: bo.control.grantIssuer.epochOf(DEVICE),
  reportSequence: 0,
  clientBuild: "station:1.0.0",
  storageRevision: 2,
  pending: zero,
  conflicts: 0,
  unknownPrints: 0,
  activeTasks: [],
  installedGrants: [],
  journal: { digest: "0".repeat(64), highestSequence: 0 },
  ...change,
});

describe("intent", () => {
  it("answers none without a plan, the intent while planned, and a tombstone one revision higher once ended", async () => {
    expect((await call("GET", INTENT)).body).toEqual({ version: 1, state: "none" });
    const intent = bo.control.replacement.plan(DEVICE);
    expect((await call("GET", `${INTENT}?knownIntentId=${intent.intentId}`)).body).toEqual({ version: 1, state: "active", intent });
    expect((await call("GET", INTENT, undefined, OTHER_KEY)).body).toEqual({ version: 1, state: "none" });
    const tombstone = bo.control.replacement.end(DEVICE, "closed");
    expect(tombstone).toMatchObject({ version: 1, state: "closed", intentId: intent.intentId, preparationRevision: intent.preparationRevision + 1 });
    expect((await call("GET", INTENT)).body).toEqual(tombstone);
    expect(bo.control.replacement.intentQueries).toEqual(["", intent.intentId, "", ""]);
  });

  it("answers a station naming a superseded intent with that intent's own tombstone once the plan ended, and acknowledges it", async () => {
    const older = bo.control.replacement.plan(DEVICE);
    const newer = bo.control.replacement.plan(DEVICE);
    expect((await call("GET", `${INTENT}?knownIntentId=${older.intentId}`)).body).toEqual({ version: 1, state: "active", intent: newer });
    const ending = bo.control.replacement.end(DEVICE, "cancelled");
    const own = (await call("GET", `${INTENT}?knownIntentId=${older.intentId}`)).body;
    expect(own).toEqual({
      version: 1,
      state: "cancelled",
      intentId: older.intentId,
      preparationId: older.preparationId,
      credentialEpoch: older.credentialEpoch,
      preparationRevision: older.preparationRevision + 1,
      closedAt: ending.closedAt,
    });
    // The same answer again, and the plan's own for a station naming the newer intent or none.
    expect((await call("GET", `${INTENT}?knownIntentId=${older.intentId}`)).body).toEqual(own);
    expect((await call("GET", `${INTENT}?knownIntentId=${newer.intentId}`)).body).toEqual(ending);
    expect((await call("GET", `${INTENT}?knownIntentId=${randomUUID()}`)).body).toEqual(ending);
    const requestId = randomUUID();
    const ack = await call("POST", ACK, { requestId, tombstone: own });
    expect(ack.status).toBe(200);
    expect(ack.body).toMatchObject({ requestId, tombstone: own });
    expect((await call("POST", ACK, { requestId: randomUUID(), tombstone: { ...own, state: "closed" } })).status).toBe(409);
  });

  it("plans through the control API", async () => {
    const res = await fetch(`${bo.url}/__control/replacement/plan`, {
      method: "POST",
      headers: { "x-control-token": bo.controlToken, "Content-Type": "application/json" },
      body: JSON.stringify({ deviceId: DEVICE }),
    });
    const intent = (await res.json()) as { intentId: string };
    expect((await call("GET", INTENT)).body.intent.intentId).toBe(intent.intentId);
  });
});

describe("readiness", () => {
  it.each<[string, Record<string, unknown>, string[], string[]]>([
    ["nothing pending", {}, [], []],
    ["scans and conflicts pending", { pending: { ...zero, scans: 3 }, conflicts: 1 }, ["pending_scans", "conflicts"], []],
    ["an active task and a grant", { activeTasks: [{ taskId: randomUUID(), kind: "shift" }], installedGrants: [{ grantId: randomUUID() }] }, ["active_tasks", "installed_grants"], []],
    ["unmeasured channels", { pending: { ...zero, inventories: "unsupported" }, unknownPrints: "unsupported" }, ["client_upgrade_required"], ["inventories", "unknownPrints"]],
    ["another epoch", { credentialEpoch: 99 }, ["credential_epoch_mismatch"], []],
  ])("judges %s", async (_name, change, reasons, unsupported) => {
    const intent = bo.control.replacement.plan(DEVICE);
    const body = report(intent.intentId, change);
    const res = await call("POST", READINESS, body);
    expect(res.status).toBe(200);
    expect(res.body).toMatchObject({
      requestId: body.requestId,
      intentId: intent.intentId,
      unsupportedChannels: unsupported,
      eligibility: reasons.length === 0 ? { status: "eligible", reasons: [] } : { status: "blocked", reasons },
    });
  });

  it("answers the same request again with the same answer, and refuses another body under its id", async () => {
    const intent = bo.control.replacement.plan(DEVICE);
    const body = report(intent.intentId, { pending: { ...zero, scans: 3 } });
    const first = await call("POST", READINESS, body);
    bo.control.advanceTime(5_000);
    expect(await call("POST", READINESS, body)).toEqual(first);
    const other = await call("POST", READINESS, { ...body, pending: zero });
    expect(other).toMatchObject({ status: 409, body: { code: "REPLACEMENT_REQUEST_REUSED" } });
    expect(bo.control.replacement.reports).toHaveLength(1);
  });

  it("calls a sequence not above the last one stale, and still answers a report of an older intent", async () => {
    const older = bo.control.replacement.plan(DEVICE);
    await call("POST", READINESS, report(older.intentId, { reportSequence: 1 }));
    expect((await call("POST", READINESS, report(older.intentId, { reportSequence: 1 }))).body.eligibility.reasons).toEqual(["report_stale"]);
    const newer = bo.control.replacement.plan(DEVICE);
    expect(Date.parse(newer.requestedAt)).toBeGreaterThan(Date.parse(older.requestedAt));
    const res = await call("POST", READINESS, report(older.intentId, { reportSequence: 2 }));
    expect(res.body).toMatchObject({ intentId: older.intentId, eligibility: { status: "blocked", reasons: ["facts_changed"] } });
  });

  it.each<[string, (intentId: string) => unknown, number]>([
    ["an unplanned intent", () => report(randomUUID()), 404],
    ["a request id that is no UUID", (id) => ({ ...report(id), requestId: "r-1" }), 400],
    ["a count as text", (id) => ({ ...report(id), conflicts: "3" }), 400],
    ["a channel missing", (id) => ({ ...report(id), pending: { scans: 0 } }), 400],
    ["an array", () => [], 400],
  ])("refuses %s", async (_name, body, status) => {
    const intent = bo.control.replacement.plan(DEVICE);
    expect((await call("POST", READINESS, body(intent.intentId))).status).toBe(status);
  });
});

describe("closure acknowledgement", () => {
  it("acknowledges the device's own tombstone and refuses another", async () => {
    bo.control.replacement.plan(DEVICE);
    const tombstone = bo.control.replacement.end(DEVICE, "cancelled");
    const requestId = randomUUID();
    const wrong = await call("POST", ACK, { requestId, tombstone: { ...tombstone, preparationRevision: 9 } });
    expect(wrong).toMatchObject({ status: 409, body: { code: "REPLACEMENT_TOMBSTONE_MISMATCH" } });
    const res = await call("POST", ACK, { requestId, tombstone });
    expect(res.body).toEqual({ requestId, tombstone, acknowledgedAt: expect.any(String) });
    expect(bo.control.replacement.acknowledgements).toHaveLength(1);
    expect((await call("POST", ACK, { requestId, tombstone }, OTHER_KEY)).status).toBe(409);
  });
});

describe("replacement boundary and evidence recovery", () => {
  const pair = async (path: string, body: unknown) => {
    const res = await fetch(`${bo.url}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    return { status: res.status, body: (await res.json()) as any };
  };
  const configuration = (key: string) =>
    call("POST", "/station/grants/v1/configuration", { protocol: "offline-grants-v1", capability: "offline-grants-v1", requestId: randomUUID() }, key);

  it("a code for a replacement device hands out a boundary that the grant configuration repeats with the server's time", async () => {
    bo.control.setTime(Date.parse("2030-01-01T08:00:00Z"), { frozen: true });
    const code = bo.control.issuePairingCode({ tenantId: "tenant-1", replacementBoundaryMs: 600_000 });
    const paired = await pair("/station/pair", { code: code.code });
    const now = Date.parse("2030-01-01T08:00:00Z");
    expect(paired.body.replacement).toEqual({
      version: 1,
      executionId: expect.stringMatching(/^[0-9a-f-]{36}$/),
      credentialEpoch: 1,
      newWorkAllowedAt: now + 600_000,
      serverTime: now,
    });
    bo.control.advanceTime(60_000);
    const answer = await configuration(paired.body.credential.apiKey);
    expect(answer.body.replacement).toEqual({ ...paired.body.replacement, serverTime: now + 60_000 });
    expect((await configuration(API_KEY)).body).not.toHaveProperty("replacement");
  });

  it("a recovery code for a replaced device hands out its evidence purpose, whose reports are judged idempotently", async () => {
    const intent = bo.control.replacement.plan(DEVICE);
    bo.control.replacement.end(DEVICE, "closed");
    bo.control.revokeDevice(DEVICE);
    const code = bo.control.issuePairingCode({ tenantId: "tenant-1", deviceId: DEVICE, evidenceRecovery: true });
    const paired = await pair("/station/pair/recovery", { version: 1, code: code.code, expected: { tenantId: "tenant-1", deviceId: DEVICE, kind: "station" } });
    const purpose = paired.body.recovery;
    expect(purpose).toMatchObject({
      version: 1,
      purpose: "replacement_evidence_recovery",
      operatorRoster: "preserve_sealed",
      executionId: intent.preparationId,
      intentId: intent.intentId,
      credentialEpoch: 2,
    });
    expect(Date.parse(purpose.expiresAt)).toBeGreaterThan(Date.parse(purpose.requestedAt));
    const key = paired.body.credential.apiKey;
    const path = "/station/replacement-recovery/readiness";
    const blocked = report(intent.intentId, { credentialEpoch: 2, reportSequence: 0, storageRevision: 1, pending: { ...zero, scans: 2 } });
    const first = await call("POST", path, blocked, key);
    expect(first.body.eligibility).toEqual({ status: "blocked", reasons: ["pending_scans"] });
    expect((await call("POST", path, blocked, key)).body).toEqual(first.body);
    expect((await call("POST", path, { ...blocked, reportSequence: 5 }, key)).status).toBe(409);
    const stale = await call("POST", path, report(intent.intentId, { credentialEpoch: 2, reportSequence: 0 }), key);
    expect(stale.body.eligibility.reasons).toEqual(["report_stale"]);
    const eligible = await call("POST", path, report(intent.intentId, { credentialEpoch: 2, reportSequence: 1 }), key);
    expect(eligible.body.eligibility).toEqual({ status: "eligible", reasons: [] });
    expect((await call("POST", path, report(randomUUID(), { credentialEpoch: 2 }), key)).status).toBe(404);
    expect(bo.control.replacement.recoveryReports).toHaveLength(3);
  });

  it("a device without a recovery purpose has no recovery to report", async () => {
    const res = await call("POST", "/station/replacement-recovery/readiness", report(randomUUID()));
    expect(res).toMatchObject({ status: 404, body: { code: "REPLACEMENT_RECOVERY_NOT_FOUND" } });
  });
});
