// @vitest-environment node
// The sync engine's evidence path against the real test server and the
// real database: scans written under the server's strict grants go out as
// pinned evidence, one mode per batch, and the receipt decides what is
// applied.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { syncRunEnds } from "../../../test/sync-runs";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient, type StationApiClient } from "../api";
import { createCredentialGeneration, type CredentialGeneration } from "../credentialGeneration";
import { API_KEY, grantWorldSeed } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { createSyncEngine, type SyncEngine, type SyncState } from ".";
import { EVIDENCE_QUEUE_IDENTITY_CHANGED, EVIDENCE_SCANS_PATH } from "./evidenceBatch";
import { enterStrictShift, guardedScan, plainScan, scanRaw, wipeGrantSync, type GrantShift } from "../../../test/fixtures/link/sync/evidenceFixtures";

connectedDevhost();
const MACHINE = "m-1";

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let shift: GrantShift;
let states: SyncState[];
let errors: unknown[][];

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(grantWorldSeed());
  await wipeGrantSync(db);
  generation = createCredentialGeneration(API_KEY);
  client = createStationApiClient({ machineId: MACHINE, apiKey: API_KEY, serverUrl: bo.url }, { credentialBoundary: { machineId: MACHINE, generation } });
  shift = await enterStrictShift(bo, db, client, generation);
  states = [];
  errors = [];
  vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void errors.push(args));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const engineOn = (): SyncEngine => createSyncEngine({ exec: db, client, machineId: MACHINE, onState: (s) => states.push(s), credentialGeneration: generation });
const evidencePosts = () => bo.control.requests({ method: "POST", path: EVIDENCE_SCANS_PATH });
const plainPosts = () => bo.control.requests({ method: "POST", path: "/station/scans" });
const seenLocally = async () =>
  `${Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM outbox"))[0]!.n)} outbox row(s), ${evidencePosts().length} evidence and ${plainPosts().length} plain post(s)`;
const drain = (engine: SyncEngine) => syncRunEnds(bo, () => engine.nudge(), () => engine.idle(), seenLocally);
const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);
const meta = async (prefix: string) => db.all<{ key: string; value: string }>("SELECT key, value FROM station_meta WHERE key LIKE ? ORDER BY key", [`${prefix}%`]);
const batchFailure = () => errors.filter((e) => e[0] === "station: sync batch failed").at(-1)?.[1] as Error | undefined;

describe("the evidence path", () => {
  it("sends a grant-guarded scan as evidence linked to its task grant and the plain scan after it in a batch of its own", async () => {
    expect(await guardedScan(shift, 1)).toMatchObject({ allow: true });
    await plainScan(db, 2);
    const engine = engineOn();
    await drain(engine);

    expect(evidencePosts()).toHaveLength(1);
    const envelope = JSON.parse(evidencePosts()[0]!.body);
    expect(envelope).toMatchObject({
      protocol: "offline-grants-v1",
      eventGrants: { "/items/0#shift.scan.v1": shift.grantId },
      payload: { batchId: envelope.batchId, items: [{ raw: scanRaw(1) }], boxes: [], pallets: [] },
    });
    expect(envelope.grants).toHaveLength(1);
    expect(plainPosts().map((p) => JSON.parse(p.body).items.map((i: { raw: string }) => i.raw))).toEqual([[scanRaw(2)]]);
    expect(bo.control.evidence.events().map((e) => [e.pointer, e.grantId])).toEqual([["/items/0#shift.scan.v1", shift.grantId]]);
    expect(bo.control.sync.items().map((i) => i.record.raw)).toEqual([scanRaw(1), scanRaw(2)]);

    expect(await count("outbox")).toBe(0);
    expect(await meta("sync_pending_")).toEqual([]);
    // Pin and receipt stay with their delivery key.
    expect((await meta("offline_grant_evidence_")).map((r) => r.key)).toEqual([
      `offline_grant_evidence_pin:scans:${envelope.batchId}`,
      `offline_grant_evidence_receipt:scans:${envelope.batchId}`,
    ]);
    expect(states.at(-1)).toMatchObject({ pending: 0, stuck: false });
    engine.stop();
  });

  it("keeps the evidence mode of a stored batch and pins the protocol before sending", async () => {
    await guardedScan(shift, 1);
    bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 503, times: 1 });
    const engine = engineOn();
    await drain(engine);
    expect(Object.fromEntries((await meta("sync_pending_")).map((r) => [r.key, r.value]))).toMatchObject({
      sync_pending_evidence_protocol: "offline-grants-v1",
    });
    expect(await count("outbox")).toBe(1);
    engine.stop();
  });

  it("sends 100 grant-guarded scans as one evidence batch and applies it in one owner transaction", async () => {
    for (let n = 1; n <= 101; n++) await guardedScan(shift, n);
    const engine = engineOn();
    await drain(engine);
    const sent = evidencePosts().map((p) => JSON.parse(p.body));
    expect(sent.map((e) => e.payload.items.length)).toEqual([100, 1]);
    expect(Object.keys(sent[0].eventGrants)).toHaveLength(100);
    expect(await count("outbox")).toBe(0);
    expect(bo.control.evidence.events()).toHaveLength(101);
    engine.stop();
  }, 300_000);

  it("marks the engine stuck when a sent scan changed before its answer was applied, and deletes nothing", async () => {
    await guardedScan(shift, 1);
    bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 503, times: 1 });
    const engine = engineOn();
    await drain(engine);
    await db.run("UPDATE outbox SET verdict = 'changed'");
    engine.stop();
    const again = engineOn();
    await drain(again);
    expect(batchFailure()?.message).toBe(EVIDENCE_QUEUE_IDENTITY_CHANGED);
    expect(states.at(-1)).toMatchObject({ stuck: true });
    expect(await count("outbox")).toBe(1);
    again.stop();
  });
});

describe("receipts", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["a quarantined receipt", { quarantine: "policy_review" }, "station evidence requires recovery: policy_review"],
    ["an applied receipt with status code 409", { statusCode: 409 }, "station evidence requires recovery: applied"],
    ["a receipt of a batch not applied", { notApplied: true }, "station evidence requires recovery: not_applied"],
  ])("%s leaves the engine stuck and is not sent again", async (_, script, text) => {
    bo.control.evidence.script(script);
    await guardedScan(shift, 1);
    const engine = engineOn();
    await drain(engine);
    expect(batchFailure()?.message).toBe(text);
    expect(states.at(-1)).toMatchObject({ stuck: true, pending: 1 });
    expect(await count("outbox")).toBe(1);
    await drain(engine);
    expect(evidencePosts()).toHaveLength(1);
    engine.stop();
  });

  it("applies the result of an applied receipt with status code 204", async () => {
    bo.control.evidence.script({ statusCode: 204 });
    await guardedScan(shift, 1);
    const engine = engineOn();
    await drain(engine);
    expect(await count("outbox")).toBe(0);
    expect(states.at(-1)).toMatchObject({ stuck: false, pending: 0 });
    engine.stop();
  });

  it("resends exactly the pinned envelope when the first answer is lost after the server applied it", async () => {
    for (let n = 1; n <= 3; n++) await guardedScan(shift, n);
    bo.control.fault({ path: EVIDENCE_SCANS_PATH, drop: "after", times: 1 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const engine = engineOn();
    await drain(engine);
    expect(evidencePosts()).toHaveLength(1);
    await syncRunEnds(bo, () => vi.advanceTimersByTimeAsync(2_000), () => engine.idle(), seenLocally);
    const [first, second] = evidencePosts();
    expect(second!.body).toBe(first!.body);
    const batchId = JSON.parse(first!.body).batchId as string;
    const pin = (await meta(`offline_grant_evidence_pin:scans:${batchId}`))[0]!;
    expect(first!.body).toBe(JSON.stringify(JSON.parse(pin.value).pin.envelope));
    expect(bo.control.evidence.receipts()).toHaveLength(1);
    expect(bo.control.sync.items()).toHaveLength(3);
    expect(await count("outbox")).toBe(0);
    const receipt = JSON.parse((await meta("offline_grant_evidence_receipt:"))[0]!.value);
    expect(receipt.outcome).toBe("duplicate");
    engine.stop();
  });
});
