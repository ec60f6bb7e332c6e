// @vitest-environment node
// Inventory delivery on the real SQLite through the development host,
// against the real test server: pinned batches of at most 100 events, the
// answer stored as one receipt, a lost answer resent unchanged, retries
// that double their delay, and hostile answers that store nothing.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, inventorySeed, KEY_A } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { startLoopbackHttp, type LoopbackHttp } from "../../../../test/loopback-http";
import { createStationApiClient, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, generationOwnership } from "../../../link/credentialGeneration";
import { clearInventory, count } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { createInventorySync, plainBatchPath, type InventorySyncState, type RetryScheduler } from "./delivery";
import { inventoryFixtureEvents, queueEvents } from "../../../../test/fixtures/floor/inventory/deliveryFixtures";
import { batchPinKey } from "./receipts";
import type { InventoryProgressPage } from "../protocol/records";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let loopback: LoopbackHttp;

const PLAIN_PATH = plainBatchPath(CHECK);
const posted = () => bo.control.requests({ method: "POST", path: PLAIN_PATH }).map((r) => JSON.parse(r.body) as Record<string, unknown>);

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: inventorySeed({ checkCodes: 300 }) });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
  loopback = await startLoopbackHttp();
});
afterAll(async () => {
  await bo?.close();
  await loopback?.close();
});
beforeEach(async () => {
  await bo.control.reset(inventorySeed({ checkCodes: 300 }));
  await clearInventory(db);
});

// A retry scheduler driven by the test: it records each delay and runs the
// retry only when told.
function manualScheduler() {
  const delays: number[] = [];
  let pending: (() => void) | null = null;
  const schedule: RetryScheduler = (work, ms) => {
    delays.push(ms);
    pending = work;
    return () => {
      if (pending === work) pending = null;
    };
  };
  return {
    schedule,
    delays,
    fire() {
      const work = pending;
      pending = null;
      if (!work) throw new Error("no retry is waiting");
      work();
    },
  };
}

function syncWith(options: { client?: StationApiClient; scheduler?: ReturnType<typeof manualScheduler> } = {}) {
  const states: InventorySyncState[] = [];
  const scheduler = options.scheduler ?? manualScheduler();
  const sync = createInventorySync({
    db,
    client: options.client ?? client,
    inventoryId: CHECK,
    snapshotId: CHECK_SNAPSHOT,
    onState: (s) => states.push(s),
    credentialGeneration: createCredentialGeneration(KEY_A),
    schedule: scheduler.schedule,
  });
  return { sync, states, scheduler, last: () => states[states.length - 1]! };
}

const receipts = () => count(db, "inventory_sync_ack_receipts_v3");
const pinValue = async () => (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [batchPinKey(CHECK, CHECK_SNAPSHOT)]))[0]?.value ?? null;

describe("inventory batch delivery", () => {
  it("sends 250 events as batches of 100, 100 and 50 with the events still queued behind each, and stores every answer", async () => {
    await queueEvents(db, inventoryFixtureEvents(250));
    const { sync, last } = syncWith();
    sync.nudge();
    await sync.idle();
    const batches = posted();
    expect(batches.map((b) => (b.events as unknown[]).length)).toEqual([100, 100, 50]);
    expect(batches.map((b) => b.pendingEventCount)).toEqual([150, 50, 0]);
    expect(batches.map((b) => b.sequenceCeiling)).toEqual([100, 200, 250]);
    expect(new Set(batches.map((b) => b.batchId)).size).toBe(3);
    expect(await receipts()).toBe(3);
    expect(await count(db, "inventory_outbox")).toBe(0);
    expect(await pinValue()).toBeNull();
    expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict = 'applied'")).toBe(250);
    expect(last()).toMatchObject({ pendingEventCount: 0, draining: false, lastError: null });
    expect(last().lastSuccessAt).not.toBeNull();
  });

  it("retries after 2, 4, 8, 16, 32, 60 and 60 seconds, the same pinned batch each time, and starts again at 2 after a success", async () => {
    await queueEvents(db, inventoryFixtureEvents(3));
    const refusal = bo.control.fault({ path: PLAIN_PATH, method: "POST", status: 503, body: { message: "away" } });
    const { sync, scheduler, last } = syncWith();
    sync.nudge();
    await sync.idle();
    for (let i = 0; i < 6; i++) {
      scheduler.fire();
      await sync.idle();
    }
    expect(scheduler.delays).toEqual([2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]);
    expect(last().lastError).toBeTruthy();
    expect(last().pendingEventCount).toBe(3);
    const pinned = await pinValue();
    expect(pinned).not.toBeNull();
    bo.control.removeFault(refusal);
    scheduler.fire();
    await sync.idle();
    expect(last()).toMatchObject({ pendingEventCount: 0, lastError: null });
    expect(await receipts()).toBe(1);
    // Every attempt, the refused ones and the one that went through, sent one batch.
    const ids = new Set(bo.control.requests({ method: "POST", path: PLAIN_PATH }).map((r) => (JSON.parse(r.body) as { batchId: string }).batchId));
    expect(ids.size).toBe(1);
    await queueEvents(db, inventoryFixtureEvents(1, 4));
    bo.control.fault({ path: PLAIN_PATH, method: "POST", status: 503, body: { message: "away" }, times: 1 });
    sync.nudge();
    await sync.idle();
    expect(scheduler.delays.at(-1)).toBe(2_000);
  });

  it("resends an answer lost after the server applied it with the same batch id and digest, meets a replay and stores one receipt", async () => {
    await queueEvents(db, inventoryFixtureEvents(5));
    bo.control.fault({ path: PLAIN_PATH, method: "POST", drop: "after", times: 1 });
    const { sync, scheduler, last } = syncWith();
    sync.nudge();
    await sync.idle();
    expect(last().lastError).toBeTruthy();
    expect(await receipts()).toBe(0);
    expect(await count(db, "inventory_outbox")).toBe(5);
    scheduler.fire();
    await sync.idle();
    const [first, second] = posted();
    expect(posted()).toHaveLength(2);
    expect(second!.batchId).toBe(first!.batchId);
    expect(second!.payloadDigest).toBe(first!.payloadDigest);
    expect(second).toEqual(first);
    expect(await receipts()).toBe(1);
    expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict = 'replay' AND server_reason_code = 'BATCH_REPLAY'")).toBe(5);
    expect(await count(db, "inventory_outbox")).toBe(0);
    expect(last()).toMatchObject({ pendingEventCount: 0, lastError: null });
  });

  const hugeAnswer = () => `{"pad":"${"x".repeat(5 * 1024 * 1024)}"}`;
  const deeplyNested = () => `${"[".repeat(100_000)}${"]".repeat(100_000)}`;
  it.each([
    ["wrong types", (res: import("node:http").ServerResponse) => res.writeHead(200, { "content-type": "application/json" }).end('{"inventoryId":1,"outcomes":"all"}')],
    ["huge", (res: import("node:http").ServerResponse) => res.writeHead(200, { "content-type": "application/json" }).end(hugeAnswer())],
    ["deeply nested", (res: import("node:http").ServerResponse) => res.writeHead(200, { "content-type": "application/json" }).end(deeplyNested())],
    ["invalid UTF-8", (res: import("node:http").ServerResponse) => res.writeHead(200, { "content-type": "application/json" }).end(Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d]))],
    [
      "endless",
      (res: import("node:http").ServerResponse) => {
        res.writeHead(200, { "content-type": "application/json" });
        res.write("[");
        const chunk = "0,".repeat(64 * 1024);
        const pump = () => {
          while (!res.destroyed && res.write(chunk));
          if (!res.destroyed) res.once("drain", pump);
        };
        pump();
      },
    ],
    ["slow", (res: import("node:http").ServerResponse) => res.writeHead(200, { "content-type": "application/json" }).write("{")],
  ])("refuses a %s answer with a clear error and stores nothing", async (_name, answer) => {
    await queueEvents(db, inventoryFixtureEvents(2));
    loopback.handle((_req, res) => answer(res));
    const hostile = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: loopback.url }, { timeoutMs: 2_000 });
    const { sync, last, scheduler } = syncWith({ client: hostile });
    sync.nudge();
    await sync.idle();
    sync.stop();
    expect(last().lastError).toMatch(/\S/);
    expect(scheduler.delays).toEqual([2_000]);
    expect(await receipts()).toBe(0);
    expect(await count(db, "inventory_outbox")).toBe(2);
    expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict IS NOT NULL")).toBe(0);
  });

  it("keeps the pin and sends nothing new while the pinned rows are changed under it", async () => {
    await queueEvents(db, inventoryFixtureEvents(2));
    bo.control.fault({ path: PLAIN_PATH, method: "POST", status: 503, body: { message: "away" }, times: 1 });
    const { sync, scheduler, last } = syncWith();
    sync.nudge();
    await sync.idle();
    expect(last().lastError).toBeTruthy();
    await db.run("UPDATE inventory_outbox SET payload_json = json_set(payload_json, '$.localVerdict', 'expected') WHERE device_sequence = 1");
    scheduler.fire();
    await sync.idle();
    expect(last().lastError).toBe("inventory outbox payload changed");
    expect(posted()).toHaveLength(1);
    expect(await receipts()).toBe(0);
  });

  it("does not send for a terminal without operator or a snapshot that is not the active one", async () => {
    await queueEvents(db, inventoryFixtureEvents(1));
    await db.run("UPDATE inventory_task_mirror SET active_snapshot_id = ?", [DEVICE_A]);
    const { sync, last } = syncWith();
    sync.nudge();
    await sync.idle();
    expect(last().lastError).toBe("inventory outbox snapshot is not active");
    await db.run("UPDATE inventory_task_mirror SET active_snapshot_id = ?", [CHECK_SNAPSHOT]);
    await db.run("UPDATE inventory_terminal_state SET operator_id = NULL");
    sync.stop();
    const again = syncWith();
    again.sync.nudge();
    await again.sync.idle();
    expect(again.last().lastError).toBe("inventory terminal identity is missing");
    expect(posted()).toHaveLength(0);
  });
});

describe("inventory progress polling", () => {
  const PROGRESS_PATH = `/station/inventories/${CHECK}/progress`;
  const OTHER_STATION = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  const code = (n: number) => `ab${n.toString(16).padStart(62, "0")}`;
  const terminal = async () =>
    (await db.all<{ progress_cursor: string | null; progress_result_revision: number }>("SELECT progress_cursor, progress_result_revision FROM inventory_terminal_state"))[0]!;

  async function pollerWith(pointerOwnership?: string) {
    const generation = createCredentialGeneration(KEY_A);
    const ownership = pointerOwnership ?? (await generationOwnership(generation))!;
    await queueEvents(db, []);
    await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [
      JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: ownership, activationId: "act-1" }),
    ]);
    const pages: InventoryProgressPage[] = [];
    const sync = createInventorySync({
      db, client, inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, onState: () => undefined, credentialGeneration: generation,
      schedule: manualScheduler().schedule, onProgress: (p) => pages.push(p),
    });
    return { sync, pages };
  }

  it("stores pages from the stored cursor on, moves the cursor only through the receipt, and hands each page on", async () => {
    const { sync, pages } = await pollerWith();
    bo.control.inventories.claimElsewhere(CHECK, { codeHash: code(1), deviceId: OTHER_STATION });
    bo.control.inventories.claimElsewhere(CHECK, { codeHash: code(2), deviceId: OTHER_STATION });
    const first = await sync.pollProgress();
    expect(first.outcome).toBe("stored");
    expect(pages).toHaveLength(1);
    expect(pages[0]!.items.map((i) => (i as { codeHash: string }).codeHash)).toEqual([code(1), code(2)]);
    expect(await terminal()).toEqual({ progress_cursor: pages[0]!.nextCursor, progress_result_revision: pages[0]!.resultRevision });
    expect(await count(db, "inventory_code_results_mirror", "winning_device_id = ?", [OTHER_STATION])).toBe(2);

    bo.control.inventories.claimElsewhere(CHECK, { codeHash: code(3), deviceId: OTHER_STATION });
    await expect(sync.pollProgress()).resolves.toMatchObject({ outcome: "stored" });
    const asked = bo.control.requests({ method: "GET", path: PROGRESS_PATH }).map((r) => new URLSearchParams(r.search));
    expect(asked.map((q) => q.get("cursor"))).toEqual([null, pages[0]!.nextCursor]);
    expect(asked.every((q) => q.get("limit") === "200")).toBe(true);
    expect(pages[1]!.items).toHaveLength(1);
    // The end of the stream keeps the cursor where it was.
    await expect(sync.pollProgress()).resolves.toMatchObject({ outcome: "stored" });
    expect((await terminal()).progress_cursor).toBe(pages[1]!.nextCursor);
    expect(await count(db, "inventory_progress_receipts_v2")).toBe(3);
  });

  it.each([
    ["wrong types", { inventoryId: CHECK, items: "none" }],
    ["a page that does not start at the cursor", { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, snapshotRevision: 1, cursor: "7:" + CHECK, resultRevision: 9, items: [], nextCursor: null }],
    ["deep nesting", JSON.parse(`${"[".repeat(500)}${"]".repeat(500)}`)],
  ])("drops %s and stores nothing", async (_name, body) => {
    const { sync, pages } = await pollerWith();
    bo.control.inventories.claimElsewhere(CHECK, { codeHash: code(1), deviceId: OTHER_STATION });
    bo.control.fault({ path: PROGRESS_PATH, method: "GET", status: 200, body, times: 1 });
    await expect(sync.pollProgress()).resolves.toEqual({ outcome: "failed", error: "Invalid inventory progress page" });
    expect(pages).toHaveLength(0);
    expect(await count(db, "inventory_progress_receipts_v2")).toBe(0);
    expect(await terminal()).toEqual({ progress_cursor: null, progress_result_revision: 0 });
    // Polled again later, the real page goes through.
    await expect(sync.pollProgress()).resolves.toMatchObject({ outcome: "stored" });
  });

  it("stores nothing under a floor task of another credential, and asks nothing while paused", async () => {
    const { sync } = await pollerWith("f".repeat(64));
    bo.control.inventories.claimElsewhere(CHECK, { codeHash: code(1), deviceId: OTHER_STATION });
    await expect(sync.pollProgress()).resolves.toEqual({ outcome: "failed", error: "inventory floor task ownership changed" });
    expect(await count(db, "inventory_progress_receipts_v2")).toBe(0);
    bo.control.clearRequests();
    sync.pause();
    await expect(sync.pollProgress()).resolves.toEqual({ outcome: "skipped" });
    expect(bo.control.requests({ method: "GET", path: PROGRESS_PATH })).toHaveLength(0);
  });
});

describe("an answer that comes back too late", () => {
  // The real server answers; the station sees the answer only once the test
  // lets it through, after the loop was stopped or the owner changed.
  function heldClient() {
    let answered!: () => void;
    const reached = new Promise<void>((resolve) => (answered = resolve));
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    const held: StationApiClient = {
      ...client,
      post: async <T,>(path: string, body: unknown) => {
        const answer = await client.post<T>(path, body);
        answered();
        await released;
        return answer;
      },
    };
    return { held, reached, release };
  }

  const otherOwner = () =>
    db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, 'm-1', '{\"o\":1}', 'active', 'another-credential')");

  it.each<[string, (sync: ReturnType<typeof syncWith>["sync"]) => Promise<void>]>([
    ["the loop was stopped", async (sync) => sync.stop()],
    ["another credential became the owner", async () => otherOwner()],
  ])("is not stored when %s: the pin and the outbox rows stay for the owner that may deliver them", async (_when, meanwhile) => {
    await db.run("DELETE FROM station_device_recovery");
    try {
      await queueEvents(db, inventoryFixtureEvents(3));
      const { held, reached, release } = heldClient();
      const { sync } = syncWith({ client: held });
      sync.nudge();
      await reached;
      const pin = await pinValue();
      expect(pin).not.toBeNull();
      await meanwhile(sync);
      release();
      await sync.idle();
      expect(posted()).toHaveLength(1);
      expect(await receipts()).toBe(0);
      expect(await pinValue()).toBe(pin);
      expect(await count(db, "inventory_outbox")).toBe(3);
      expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict IS NOT NULL")).toBe(0);
    } finally {
      await db.run("DELETE FROM station_device_recovery");
    }
  });
});

describe("an answer whose outcomes do not match its batch", () => {
  type Outcomes = Array<{ eventId: string }>;
  // The real server's answer, its outcome list changed on the way back.
  const altered = (change: (outcomes: Outcomes) => Outcomes): StationApiClient => ({
    ...client,
    post: async <T,>(path: string, body: unknown) => {
      const answer = (await client.post<T>(path, body)) as { outcomes: Outcomes };
      return { ...answer, outcomes: change(answer.outcomes) } as T;
    },
  });

  it.each<[string, (outcomes: Outcomes) => Outcomes]>([
    ["one event left unanswered", (o) => o.slice(1)],
    ["one event answered twice", (o) => [o[0]!, o[0]!, ...o.slice(2)]],
    ["an event that was not in the batch", (o) => [{ ...o[0]!, eventId: "00000000-0000-4000-8000-00000000abcd" }, ...o.slice(1)]],
  ])("is refused with %s: no outcome is stored and the pinned batch waits for a true answer", async (_what, change) => {
    await queueEvents(db, inventoryFixtureEvents(3));
    const wrong = syncWith({ client: altered(change) });
    wrong.sync.nudge();
    await wrong.sync.idle();
    wrong.sync.stop();
    expect(wrong.last().lastError).toBe("Invalid inventory event batch response");
    expect(await receipts()).toBe(0);
    expect(await count(db, "inventory_outbox")).toBe(3);
    expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict IS NOT NULL")).toBe(0);
    const pin = await pinValue();
    expect(pin).not.toBeNull();
    // The same pinned batch, answered truly, is then stored once.
    const right = syncWith();
    right.sync.nudge();
    await right.sync.idle();
    const [first, second] = posted();
    expect(second).toEqual(first);
    expect(await receipts()).toBe(1);
    expect(await count(db, "inventory_outbox")).toBe(0);
    expect(await pinValue()).toBeNull();
  });
});
