// @vitest-environment node
// Product-label events in sync batches, with the real parts: the back-office
// test server that folds them and answers receipts, the station's server
// client and the real database of the development host, label jobs written
// through the store's own commands. Only the engine's timers are fake.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice, type FaultRule, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { syncRunEnds } from "../../../test/sync-runs";
import { isDomainError } from "../../devices/codes/domain-error";
import { applyMigrations } from "../../store/migrations";
import { acceptCode, appendEvent, completeJob, labelShift, policyOf, SHIFT, type Job } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration, generationOwnership, type CredentialGeneration } from "../credentialGeneration";
import { createSyncEngine, type SyncEngine, type SyncEngineOptions, type SyncState } from ".";
import { STATION_FOLLOW_UPS } from "./followUps";
import { cleanupDeliveredLabelAcceptances } from "./labelBatch";
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { addClosedPallet, addScans, at, DEVICE, KEY, MACHINE, SYNC_TABLES } from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  devices: [{ id: DEVICE, tenantId: "t-1", name: "Station", lineId: null, apiKey: KEY }],
  products: [{ id: "p-1", tenantId: "t-1", name: "Сок", printName: null, gtin14: "04601234000017" }],
  shifts: [{ id: SHIFT, tenantId: "t-1", productId: "p-1", status: "active", validationPrint: policyOf() }],
});

const LABEL_TABLES = ["product_label_accept_commands", "validation_occurrences", "validation_code_history", "printer_destinations"];

let bo: Backoffice;
let db: StationDb;
let generation: CredentialGeneration;
let owner: string;
let engines: SyncEngine[] = [];
let errors: unknown[][] = [];

beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await db.run([...LABEL_TABLES, ...SYNC_TABLES].map((t) => `DELETE FROM ${t}`).join("; "));
  await bo.control.reset(seed());
  generation = createCredentialGeneration(KEY);
  owner = (await generationOwnership(generation))!;
  await labelShift(db, SHIFT, "active");
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  errors = [];
  vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void errors.push(args));
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(async () => {
  for (const e of engines) e.stop();
  await Promise.all(engines.map((e) => e.idle()));
  engines = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

interface Harness {
  engine: SyncEngine;
  states: SyncState[];
}

function engine(options: Partial<SyncEngineOptions> = {}): Harness {
  const states: SyncState[] = [];
  const client = createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }, { credentialBoundary: { machineId: MACHINE, generation } });
  const created = createSyncEngine({ exec: db, client, machineId: MACHINE, onState: (s) => states.push(s), credentialGeneration: generation, ...options });
  engines.push(created);
  return { engine: created, states };
}

const posts = (path = "/station/scans") => bo.control.requests({ method: "POST", path });
const bodies = (path?: string) => posts(path).map((p) => JSON.parse(p.body) as Record<string, any>);
const fault = (rule: Omit<FaultRule, "path">) => bo.control.fault({ path: "/station/scans", ...rule });
const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);
const meta = async (key: string) => (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [key]))[0]?.value;
const seen = async () => `${await count("product_label_outbox")} label outbox row(s), ${await count("outbox")} scan(s), ${posts().length} post(s)`;

const nudged = (h: Harness) => syncRunEnds(bo, () => h.engine.nudge(), () => h.engine.idle(), seen);
const advance = (h: Harness, ms: number) => syncRunEnds(bo, () => vi.advanceTimersByTimeAsync(ms), () => h.engine.idle(), seen);

const accept = (serial: string) => acceptCode(db, serial, { owner });
const eventIds = async () => (await db.all<{ event_id: string }>("SELECT event_id FROM product_label_events ORDER BY job_id, sequence")).map((r) => r.event_id);
const receipts = () => db.all<{ event_id: string; outcome: string; rejection_code: string | null }>("SELECT event_id, outcome, rejection_code FROM product_label_receipts ORDER BY event_id");
const failure = (text: string) => errors.find((e) => e[0] === text)?.[1];

describe("choosing the label events of a batch", () => {
  it("holds back an event whose accepting scan is beyond the batch; it goes with that scan", async () => {
    await addScans(db, 1, 100);
    await accept("L1");
    const h = engine();
    await nudged(h);
    const sent = bodies();
    expect(sent.map((b) => [b.items.length, b.productLabelEvents?.length ?? null])).toEqual([
      [100, null],
      [1, 1],
    ]);
    expect(sent[1]!.batchId).toMatch(/^product-label:[0-9a-f]{64}$/);
    expect(bo.control.sync.labelEvents().map((e) => e.outcome)).toEqual(["accepted"]);
    expect(await receipts()).toEqual([{ event_id: (await eventIds())[0], outcome: "accepted", rejection_code: null }]);
    expect(await count("product_label_outbox")).toBe(0);
    expect(await db.all("SELECT key FROM station_meta WHERE key LIKE 'sync_pending_%'")).toEqual([]);
  });

  it("sends no pallets beside label events; a pending pallet goes in the batch after", async () => {
    await accept("L1");
    await addClosedPallet(db, "pallet-1", at(0));
    const h = engine();
    await nudged(h);
    const sent = bodies();
    expect(Object.keys(sent[0]!)).toEqual(["batchId", "items", "boxes", "exceptions", "productLabelEvents", "serialsLeft"]);
    expect(sent[1]!.pallets.map((p: any) => p.palletId)).toEqual(["pallet-1"]);
    expect(sent).toHaveLength(2);
  });

  it("counts the waiting label events as pending, and quarantines a stored event it cannot read back without sending it", async () => {
    const job = await accept("L1");
    await completeJob(db, job);
    await db.run("DELETE FROM outbox");
    // An event whose stored text lost a member of its kind.
    await db.run("UPDATE product_label_events SET event_json = json_remove(event_json, '$.bytesDigest') WHERE sequence = 1");
    fault({ status: 500, times: 1 });
    const h = engine();
    await nudged(h);
    expect(h.states.at(-1)!.pending).toBe(2);
    await advance(h, 2_000);
    expect(bodies().map((b) => b.productLabelEvents.map((e: any) => e.kind))).toEqual([["sending", "sent"], ["sending", "sent"]]);
    expect((await receipts()).map((r) => r.rejection_code).sort()).toEqual(["parent_missing", "parent_missing", "storage_invalid"]);
    expect(h.states.at(-1)!.pending).toBe(0);
  });
});

describe("the pinned label batch", () => {
  const pinWith = async (change: (stored: { pin: any; digest: string }) => void) => {
    const stored = JSON.parse((await meta("sync_pending_product_label_batch"))!) as { pin: any; digest: string };
    change(stored);
    await db.run("UPDATE station_meta SET value = ? WHERE key = 'sync_pending_product_label_batch'", [JSON.stringify(stored)]);
  };

  it.each<[string, (stored: { pin: any; digest: string }) => void, string]>([
    ["an altered digest", (s) => void (s.digest = "0".repeat(64)), "PRODUCT_LABEL_BATCH_INVALID"],
    ["a request changed under its digest", (s) => void (s.pin.request.serialsLeft = 7), "PRODUCT_LABEL_BATCH_INVALID"],
    ["an unknown member, digest and all", (s) => {
      s.pin.extra = 1;
      s.digest = canonicalJsonDigest(s.pin);
    }, "PRODUCT_LABEL_BATCH_INVALID"],
    ["another credential's pin", (s) => {
      s.pin.credentialOwnership = "f".repeat(64);
      s.digest = canonicalJsonDigest(s.pin);
    }, "PRODUCT_LABEL_BATCH_OWNER_MISMATCH"],
  ])("with %s fails the next run and sends nothing", async (_name, change, code) => {
    await accept("L1");
    fault({ status: 500, times: 1 });
    const h = engine();
    await nudged(h);
    expect(posts()).toHaveLength(1);
    await pinWith(change);
    await advance(h, 2_000);
    expect(posts()).toHaveLength(1);
    expect(isDomainError(failure("station: sync drain failed"), code)).toBe(true);
    expect(await count("product_label_outbox")).toBe(1);
  });

  it("whose identifier went missing is stored again and delivered once with the same bytes", async () => {
    await accept("L1");
    fault({ status: 500, times: 1 });
    const h = engine();
    await nudged(h);
    await db.run("DELETE FROM station_meta WHERE key <> 'sync_pending_product_label_batch'");
    await advance(h, 2_000);
    expect(posts().map((p) => p.body)).toEqual([posts()[0]!.body, posts()[0]!.body]);
    expect((await receipts()).map((r) => r.outcome)).toEqual(["accepted"]);
    expect(await db.all("SELECT key FROM station_meta WHERE key LIKE 'sync_pending_%'")).toEqual([]);
  });

  it("naming another batch than the stored identifier fails as PRODUCT_LABEL_BATCH_INVALID and sends nothing", async () => {
    await accept("L1");
    fault({ status: 500, times: 1 });
    const h = engine();
    await nudged(h);
    await db.run("UPDATE station_meta SET value = 'another-batch' WHERE key = 'sync_pending_batch_id'");
    await advance(h, 2_000);
    expect(posts()).toHaveLength(1);
    expect(isDomainError(failure("station: sync drain failed"), "PRODUCT_LABEL_BATCH_INVALID")).toBe(true);
  });

  it("is sent again byte for byte by the engine of the next start", async () => {
    const job = await accept("L1");
    fault({ status: 500, times: 1 });
    const first = engine();
    await nudged(first);
    first.engine.stop();
    await appendEvent(db, job, "sending");
    const next = engine();
    await nudged(next);
    const sent = posts().map((p) => p.body);
    expect(sent[1]).toBe(sent[0]);
    expect(sent.slice(2).map((b) => JSON.parse(b).productLabelEvents.map((e: any) => e.kind))).toEqual([["sending"]]);
    expect((await receipts()).map((r) => r.outcome)).toEqual(["accepted", "accepted"]);
  });

  it("is sent again byte for byte after 500s and an answer dropped after apply, and its receipts are recorded once", async () => {
    const job = await accept("L1");
    await appendEvent(db, job, "sending");
    fault({ status: 500, times: 2 });
    const h = engine();
    await nudged(h);
    // New events and scans meanwhile change nothing of the pinned request.
    await appendEvent(db, job, "sent");
    await addScans(db, 1, 2);
    await advance(h, 2_000);
    fault({ drop: "after", times: 1 });
    await advance(h, 4_000);
    expect(posts().map((p) => p.outcome)).toEqual(["scripted", "scripted", "dropped"]);
    await advance(h, 8_000);
    const sent = posts().map((p) => p.body);
    expect(sent.slice(0, 4)).toEqual([sent[0], sent[0], sent[0], sent[0]]);
    expect(JSON.parse(sent[0]!).productLabelEvents.map((e: any) => e.kind)).toEqual(["prepared", "sending"]);
    expect(bo.control.sync.labelEvents().map((e) => [e.event.kind, e.outcome])).toEqual([
      ["prepared", "accepted"],
      ["sending", "accepted"],
      ["sent", "accepted"],
    ]);
    expect((await receipts()).map((r) => r.outcome)).toEqual(["accepted", "accepted", "accepted"]);
    expect(await count("product_label_outbox")).toBe(0);
  });

  it.each<[string, (ids: string[]) => unknown]>([
    ["two of three events", (ids) => ({ acceptedEventIds: ids.slice(0, 2), quarantined: [] })],
    ["one event both accepted and quarantined", (ids) => ({ acceptedEventIds: ids, quarantined: [{ eventId: ids[0], code: "sequence_gap" }] })],
    ["an event that was not sent", (ids) => ({ acceptedEventIds: [...ids.slice(0, 2), "00000000-0000-4000-8000-000000009999"], quarantined: [] })],
    ["no receipt at all", () => undefined],
    ["ids of the wrong type", (ids) => ({ acceptedEventIds: ids.map((id) => ({ id })), quarantined: [] })],
    ["ten thousand results", (ids) => ({ acceptedEventIds: Array.from({ length: 10_000 }, (_, i) => (i < 3 ? ids[i] : `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`)), quarantined: [] })],
    ["an unknown quarantine code", (ids) => ({ acceptedEventIds: ids.slice(1), quarantined: [{ eventId: ids[0], code: "storage_invalid" }] })],
  ])("answered with a receipt naming %s fails as PRODUCT_LABEL_RECEIPT_INVALID and stays pinned", async (_name, make) => {
    const job = await accept("L1");
    await completeJob(db, job);
    const ids = await eventIds();
    const receipt = make(ids);
    bo.control.sync.script({ route: "scans", extra: { productLabelReceipt: receipt === undefined ? null : { protocol: "validation-dm-duplicate-v1", ...(receipt as object) } } });
    const h = engine();
    await nudged(h);
    const error = failure("station: product label sync batch failed");
    expect(isDomainError(error, "PRODUCT_LABEL_RECEIPT_INVALID")).toBe(true);
    expect((error as Error).message).toBe("The product label receipt does not cover this request");
    const pin = await meta("sync_pending_product_label_batch");
    expect(JSON.parse(pin!).pin.request.productLabelEvents.map((e: any) => e.eventId)).toEqual(ids);
    expect(await receipts()).toEqual([]);
    expect(await count("product_label_outbox")).toBe(3);
    await advance(h, 2_000);
    expect(posts()[1]!.body).toBe(posts()[0]!.body);
    expect((await receipts()).map((r) => r.outcome)).toEqual(["accepted", "accepted", "accepted"]);
  });

  it("records a quarantine the server answers, and a quarantined job keeps its records", async () => {
    const job = await accept("L1");
    await db.run("DELETE FROM outbox");
    await completeJob(db, job);
    await db.run("UPDATE shift_mirror SET status = 'closed'");
    const h = engine();
    await nudged(h);
    expect((await receipts()).map((r) => r.rejection_code)).toEqual(["parent_missing", "parent_missing", "parent_missing"]);
    expect(await count("product_label_accept_commands")).toBe(1);
  });
});

describe("the occurrence outcomes of an answer", () => {
  it("are applied first, through the batch's writer, before anything of the batch is cleared", async () => {
    await accept("L1");
    const outcomes = [{ shiftId: SHIFT, codeHash: "c".repeat(64), outcome: "first_accepted" }];
    bo.control.sync.script({ route: "scans", extra: { validationOccurrences: outcomes } });
    const seenBy: Array<{ ownership: string; outcomes: unknown; queued: number; pinned: boolean }> = [];
    const h = engine({
      followUps: {
        ...STATION_FOLLOW_UPS,
        validationOccurrences: null,
        applyValidationOccurrences: async (writer, ownership, given) => {
          const queued = Number((await writer.all<{ n: number }>("SELECT COUNT(*) AS n FROM product_label_outbox"))[0]!.n);
          seenBy.push({ ownership, outcomes: given, queued, pinned: (await meta("sync_pending_product_label_batch")) !== undefined });
        },
      },
    });
    await nudged(h);
    expect(seenBy).toEqual([{ ownership: owner, outcomes, queued: 1, pinned: true }]);
    expect(await count("product_label_outbox")).toBe(0);
  });

  it.each<[string, (codeHash: string) => unknown, string]>([
    ["the outcome of the code, its time as another text of the same instant", (codeHash) => [{ shiftId: SHIFT, codeHash, scannedAt: "2026-12-16T10:00:00Z", outcome: "first_accepted" }], "first_accepted"],
    ["a list that cannot be read, logged", () => [{ shiftId: SHIFT, outcome: "first_accepted" }], "pending"],
  ])("of the station apply %s, and the batch is delivered", async (_name, make, outcome) => {
    await accept("L1");
    const codeHash = (await db.all<{ code_hash: string }>("SELECT code_hash FROM validation_occurrences"))[0]!.code_hash;
    bo.control.sync.script({ route: "scans", extra: { validationOccurrences: make(codeHash) } });
    const h = engine({ followUps: { ...STATION_FOLLOW_UPS, validationOccurrences: null } });
    await nudged(h);
    expect((await db.all<{ outcome: string }>("SELECT outcome FROM validation_occurrences"))[0]!.outcome).toBe(outcome);
    expect(failure("station: applying validation occurrences failed") !== undefined).toBe(outcome === "pending");
    expect((await receipts()).map((r) => r.outcome)).toEqual(["accepted"]);
  });
});

describe("the clean-up of delivered acceptances", () => {
  const confirmCodes = () => db.run("UPDATE validation_occurrences SET outcome = 'first_accepted', receipt_outcome = 'first_accepted'");
  const records = async () => ({ accepted: await count("product_label_accept_commands"), events: await count("product_label_events"), receipts: await count("product_label_receipts") });

  it("keeps a completed job of an active shift, and removes it once the shift's close is delivered", async () => {
    const job = await accept("L1");
    await completeJob(db, job);
    await confirmCodes();
    const h = engine();
    await nudged(h);
    expect(await records()).toEqual({ accepted: 1, events: 3, receipts: 3 });
    // The shift is closed and its closure waits.
    await db.run(
      `INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at)
       VALUES ('close-1', ?, ?, 'p-1', 'Сок', 1, 0, '2026-12-16T11:00:00.000Z')`,
      [SHIFT, DEVICE],
    );
    expect((await db.all<{ status: string }>("SELECT status FROM shift_mirror"))[0]!.status).toBe("closed");
    bo.control.fault({ path: "/station/shift-closures", status: 500, times: 1 });
    await nudged(h);
    expect(await cleanupDeliveredLabelAcceptances(db, owner)).toBe(0);
    expect(await records()).toEqual({ accepted: 1, events: 3, receipts: 3 });
    await advance(h, 2_000);
    expect(await count("shift_close_outbox")).toBe(0);
    expect(await records()).toEqual({ accepted: 0, events: 0, receipts: 0 });
    expect(await count("product_label_jobs")).toBe(0);
  });

  it.each<[string, () => Promise<unknown>]>([
    ["its code is still unconfirmed", () => db.run("UPDATE validation_occurrences SET outcome = 'pending', receipt_outcome = NULL")],
    ["its code is in conflict", () => db.run("INSERT INTO conflicts_mirror (code_hash, winning_terminal_id, winning_scanned_at, detected_at) SELECT code_hash, 'T9', accepted_at, accepted_at FROM product_label_accept_commands")],
    ["a label batch is pinned", () => db.run("INSERT INTO station_meta (key, value) VALUES ('sync_pending_product_label_batch', '{}')")],
  ])("keeps a completed job of a closed shift while %s", async (_name, arrange) => {
    const job = await accept("L1");
    await completeJob(db, job);
    const h = engine();
    await nudged(h);
    await db.run("UPDATE shift_mirror SET status = 'closed'");
    await confirmCodes();
    await arrange();
    expect(await cleanupDeliveredLabelAcceptances(db, owner)).toBe(0);
    await db.run("DELETE FROM station_meta");
    await db.run("DELETE FROM conflicts_mirror");
    await confirmCodes();
    expect(await cleanupDeliveredLabelAcceptances(db, owner)).toBe(1);
    expect(await cleanupDeliveredLabelAcceptances(db, undefined)).toBe(0);
  });
});
