// @vitest-environment node
// Leaving an inventory on the real SQLite through the development host,
// against the real test server: never with events still queued (delivery
// goes on), the pointer removed only after the server's answer, and a
// leave cut short after the answer finished by a second one on the route
// the first took.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, GTIN, INV_TENANT, inventorySeed, KEY_A, OPERATOR } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { invoke } from "../../../bridge";
import { createStationApiClient, normalizeStationOrigin, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, generationOwnership, type CredentialGeneration } from "../../../link/credentialGeneration";
import { sampleGrantClock } from "../../../link/grantClock";
import { emptyTables, GRANT_INSTALL_TABLES } from "../../../../test/fixtures/link/grants/grantWorld.fixture";
import { installOfflineGrantConfiguration } from "../../../link/grants/install";
import { clearInventory, count, uuid } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb, type StationDb } from "../../../store/station-db";
import { downloadInventoryBundle } from "../join/bundle";
import { createInventorySync, plainBatchPath, type RetryScheduler } from "./delivery";
import { inventoryFixtureEvents, queueEvents } from "../../../../test/fixtures/floor/inventory/deliveryFixtures";
import { recordInventoryScan, setInventoryProductionDate } from "../check/engine";
import { evidenceLeavePath, leaveInventory, plainLeavePath, type LeaveInventoryInput } from "./leave";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let pointer: string;
const GRANT_TABLES = [...GRANT_INSTALL_TABLES, "offline_grant_event_commands", "offline_grant_decisions", "offline_grant_consumption", "operators_mirror"];
const seed = () => inventorySeed({ checkCodes: 40, checkBoxes: { count: 1, size: 20 } });

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed() });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
  await clearInventory(db);
  await emptyTables(db, GRANT_TABLES);
  for (const table of ["offline_grant_inventory_leave_intents", "offline_grant_inventory_leave_commands", "offline_grant_inventory_leave_ack_commands"]) {
    await db.run(`DELETE FROM ${table}`);
  }
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Olga', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(KEY_A);
  pointer = JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: await generationOwnership(generation), activationId: "act-1" });
  await queueEvents(db, []);
  await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [pointer]);
});

const pointerRows = () => count(db, "station_meta", "key = 'active_inventory_floor_task_v1'");

function setup(handle: StationDb = db) {
  const delays: number[] = [];
  const schedule: RetryScheduler = (_work, ms) => {
    delays.push(ms);
    return () => undefined;
  };
  const sync = createInventorySync({ db, client, inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, onState: () => undefined, credentialGeneration: generation, schedule });
  let closed = 0;
  const input = (over: Partial<LeaveInventoryInput> = {}): LeaveInventoryInput => ({
    db: handle, client, inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, deviceId: DEVICE_A, operatorId: OPERATOR, pointerValue: pointer, generation,
    closeScanner: () => {
      closed += 1;
    },
    scanQueueIdle: async () => undefined,
    sync,
    ...over,
  });
  return { sync, input, delays, closedCount: () => closed };
}

// A database handle that dies at the write removing the floor task, as a kill at that moment would.
const dyingAtPointer = (): StationDb => ({
  all: (sql, values) => db.all(sql, values),
  run: (sql, values) => (sql.startsWith("DELETE FROM station_meta") ? Promise.reject(new Error("killed")) : db.run(sql, values)),
  atomic: (statements) =>
    statements.some((s) => s.sql.includes("offline_grant_inventory_leave_ack_commands")) ? Promise.reject(new Error("killed")) : db.atomic(statements),
});

const leaveRequests = (path: string) => bo.control.requests({ method: "POST", path });

describe("leaving an inventory without offline grants", () => {
  it("refuses while events are queued, resumes delivery, and leaves once they are delivered", async () => {
    await queueEvents(db, inventoryFixtureEvents(3));
    bo.control.fault({ path: plainBatchPath(CHECK), method: "POST", status: 503, body: { message: "away" }, times: 1 });
    const { sync, input, closedCount } = setup();
    await expect(leaveInventory(input())).resolves.toEqual({ ok: false, error: "inventory task still has pending work" });
    expect(closedCount()).toBe(1);
    expect(await pointerRows()).toBe(1);
    expect(leaveRequests(plainLeavePath(CHECK))).toHaveLength(0);
    // Resumed: delivery goes on by itself.
    await sync.idle();
    expect(await count(db, "inventory_outbox")).toBe(0);
    await expect(leaveInventory(input())).resolves.toEqual({ ok: true, outcome: "left" });
    expect(await pointerRows()).toBe(0);
    expect(leaveRequests(plainLeavePath(CHECK)).map((r) => JSON.parse(r.body))).toEqual([{ pendingEventCount: 0, openBoxCount: 0, requestId: "act-1" }]);
  });

  it("refuses down to one queued event the server will not take, keeps the floor task and asks no leave", async () => {
    await queueEvents(db, inventoryFixtureEvents(1));
    bo.control.fault({ path: plainBatchPath(CHECK), method: "POST", status: 503, body: { message: "away" } });
    const { sync, input } = setup();
    await expect(leaveInventory(input())).resolves.toEqual({ ok: false, error: "inventory task still has pending work" });
    await sync.idle();
    sync.stop();
    expect(await count(db, "inventory_outbox")).toBe(1);
    expect(await db.all("SELECT value FROM station_meta WHERE key = 'active_inventory_floor_task_v1'")).toEqual([{ value: pointer }]);
    expect(bo.control.requests({ method: "POST", path: plainBatchPath(CHECK) }).length).toBeGreaterThan(0);
    expect(leaveRequests(plainLeavePath(CHECK))).toHaveLength(0);
    expect(leaveRequests(evidenceLeavePath(CHECK))).toHaveLength(0);
  });

  it("finishes a leave answered but cut short before the pointer went with a second plain leave of the same request id", async () => {
    const killed = setup(dyingAtPointer());
    await expect(leaveInventory(killed.input())).resolves.toEqual({ ok: false, error: "killed" });
    expect(await pointerRows()).toBe(1);
    const again = setup();
    await expect(leaveInventory(again.input())).resolves.toEqual({ ok: true, outcome: "left" });
    expect(await pointerRows()).toBe(0);
    const bodies = leaveRequests(plainLeavePath(CHECK)).map((r) => JSON.parse(r.body));
    expect(bodies).toHaveLength(2);
    expect(bodies[1]).toEqual(bodies[0]);
    expect(leaveRequests(evidenceLeavePath(CHECK))).toHaveLength(0);
  });

  it.each([
    ["another credential's floor task", () => pointer.replace(/"credentialOwnership":"[0-9a-f]+"/, `"credentialOwnership":"${"f".repeat(64)}"`)],
    ["a pointer no longer stored", () => JSON.stringify({ ...JSON.parse(pointer), activationId: "act-2" })],
  ])("refuses %s and asks the server nothing", async (_name, value) => {
    const { input } = setup();
    await expect(leaveInventory(input({ pointerValue: value() }))).resolves.toEqual({ ok: false, error: "inventory floor task ownership changed" });
    expect(leaveRequests(plainLeavePath(CHECK))).toHaveLength(0);
    expect(await pointerRows()).toBe(1);
  });

  it("refuses an answer that is not exactly a leave", async () => {
    bo.control.fault({ path: plainLeavePath(CHECK), method: "POST", status: 200, body: { outcome: "left", extra: 1 }, times: 1 });
    const { input } = setup();
    await expect(leaveInventory(input())).resolves.toEqual({ ok: false, error: "invalid inventory leave response" });
    expect(await pointerRows()).toBe(1);
  });
});

describe("leaving an inventory under offline grants", () => {
  // A published snapshot gives the inventory its execution scope.
  beforeEach(async () => {
    await clearInventory(db);
    await expect(downloadInventoryBundle(client, db, CHECK, { credentialOwnership: (await generationOwnership(generation))! })).resolves.toBe(true);
    await queueEvents(db, []);
    await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [pointer]);
  });

  async function installObserve(): Promise<void> {
    bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "observe", revision: "policy-1" });
    await installOfflineGrantConfiguration({
      db, client, configuredOrigin: normalizeStationOrigin(bo.url), generation,
      expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
      sampleClock: () => sampleGrantClock(invoke),
    });
  }

  it("sends the leave as evidence, removes the pointer through the acknowledgement, and a leave cut short before it finishes on that route without posting again", async () => {
    await installObserve();
    const killed = setup(dyingAtPointer());
    await expect(leaveInventory(killed.input())).resolves.toEqual({ ok: false, error: "killed" });
    expect(await pointerRows()).toBe(1);
    expect(await count(db, "offline_grant_inventory_leave_intents", "left_at IS NULL AND intent_key = 'inventory-leave:act-1'")).toBe(1);
    // Grants withdrawn meanwhile: the leave still finishes on the route it took.
    await db.run("DELETE FROM offline_grant_install_state");
    const again = setup();
    await expect(leaveInventory(again.input())).resolves.toEqual({ ok: true, outcome: "left" });
    expect(await pointerRows()).toBe(0);
    expect(await count(db, "offline_grant_inventory_leave_intents", "left_at IS NOT NULL")).toBe(1);
    const posts = leaveRequests(evidenceLeavePath(CHECK)).map((r) => JSON.parse(r.body));
    expect(posts).toHaveLength(1);
    expect(posts[0]).toMatchObject({ batchId: "act-1", payload: { pendingEventCount: 0, openBoxCount: 0 } });
    expect(leaveRequests(plainLeavePath(CHECK))).toHaveLength(0);
    expect(await count(db, "offline_grant_decisions", "event_id = 'act-1#inventory.close.v1'")).toBe(1);
  });

  it("refuses while a scan decided under grants is still queued", async () => {
    await installObserve();
    await setInventoryProductionDate(db, { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT }, DEVICE_A, OPERATOR, "2026-02-25", "2026-03-01T09:00:00.000Z");
    const raw = (await db.all<{ canonical_raw: string }>("SELECT canonical_raw FROM inventory_snapshot_codes_mirror LIMIT 1"))[0]?.canonical_raw;
    if (raw !== undefined) {
      await recordInventoryScan(db, { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, deviceId: DEVICE_A, operatorId: OPERATOR, taskGtin14: GTIN, raw, eventId: uuid(1), scannedAt: "2026-03-01T09:00:01.000Z", acceptSourceDateMismatch: true }, generation);
    }
    await queueEvents(db, inventoryFixtureEvents(1, 50));
    bo.control.fault({ path: "*", method: "POST", status: 503, body: { message: "away" } });
    const { input } = setup();
    await expect(leaveInventory(input())).resolves.toEqual({ ok: false, error: "inventory task still has pending work" });
    expect(await count(db, "offline_grant_inventory_leave_intents")).toBe(0);
  });
});
