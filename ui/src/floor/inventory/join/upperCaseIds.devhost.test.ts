// @vitest-environment node
// Inventories whose server writes their ids in upper case, joined from the
// task list on the real SQLite through the development host, against the
// real test server under offline grants in observation mode: the station
// keeps one lower-case form from the accepted manifest on, so the check and
// the repack screens recognise what is scanned, every event is delivered,
// and the inventory is left only once nothing is pending.
import { afterAll, beforeAll, beforeEach, expect, it } from "vitest";
import { sscc, startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import {
  BOX_PREFIX, DEVICE_A, INV_TENANT, inventorySeed, KEY_A, OPERATOR, UPPER_CHECK, UPPER_REPACK,
} from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { clearInventory } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { emptyTables, GRANT_INSTALL_TABLES } from "../../../../test/fixtures/link/grants/grantWorld.fixture";
import { invoke } from "../../../bridge";
import { readHardwareConfig } from "../../../devices/hardware/hardwareConfig";
import { createStationApiClient, normalizeStationOrigin, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../../link/credentialGeneration";
import { sampleGrantClock } from "../../../link/grantClock";
import { installOfflineGrantConfiguration } from "../../../link/grants/install";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { fetchInventoryTasks, joinInventoryTask } from "../../tasks/inventoryJoin";
import { createInventorySync } from "../delivery/delivery";
import { recordInventoryScan, setInventoryProductionDate } from "../check/engine";
import { activateInventoryFloorTask, readActiveInventoryFloorTask, type ActiveInventoryFloorTask } from "./floorTask";
import { leaveInventory } from "../delivery/leave";
import { FLOOR_TASK_POINTER_KEY } from "../delivery/receipts";
import { createRepackPort } from "../repack/repackPort";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
const seed = () => inventorySeed({ checkCodes: 40, checkBoxes: { count: 1, size: 20 }, repackCodes: 40, repackBoxes: { count: 2, size: 20 }, upperCase: true });
const GRANT_TABLES = [...GRANT_INSTALL_TABLES, "offline_grant_event_commands", "offline_grant_decisions", "offline_grant_consumption", "operators_mirror"];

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
  await db.run("DELETE FROM sscc_pool");
  await db.run("DELETE FROM offline_grant_inventory_leave_intents");
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Olga', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(KEY_A);
});

// Joined from the task list as the operator picks it, with grants installed in observation mode.
async function joinFromList(inventoryId: string): Promise<ActiveInventoryFloorTask> {
  const task = (await fetchInventoryTasks(client)).find((t) => t.inventoryId === inventoryId);
  expect(task, `the task list offers ${inventoryId} as the server writes it`).toBeDefined();
  await joinInventoryTask({ client, db, task: task!, operatorId: OPERATOR, generation, isCurrent: () => true, activate: activateInventoryFloorTask });
  bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "observe", revision: "policy-1" });
  await installOfflineGrantConfiguration({
    db, client, configuredOrigin: normalizeStationOrigin(bo.url), generation,
    expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
    sampleClock: () => sampleGrantClock(invoke),
  });
  // The floor restores what it joined.
  const active = await readActiveInventoryFloorTask(db, generation);
  expect(active?.inventory).toMatchObject({ inventoryId: inventoryId.toLowerCase(), snapshotId: active!.inventory.snapshotId.toLowerCase() });
  return active!;
}

// Delivery as the screen runs it, then the leave; the leave is tried first while the server refuses batches.
async function deliverThenLeave(active: ActiveInventoryFloorTask): Promise<void> {
  const { inventoryId, snapshotId } = active.inventory;
  const errors: Array<string | null> = [];
  const sync = createInventorySync({
    db, client, inventoryId, snapshotId, credentialGeneration: generation, pointerValue: active.pointerValue, retries: false,
    onState: (state) => errors.push(state.lastError),
  });
  const leave = () =>
    leaveInventory({
      db, client, inventoryId, snapshotId, deviceId: DEVICE_A, operatorId: OPERATOR, pointerValue: active.pointerValue, generation,
      closeScanner: () => undefined, scanQueueIdle: async () => undefined, sync,
    });
  const queued = Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ?", [inventoryId]))[0]!.n);
  expect(queued).toBeGreaterThan(0);
  bo.control.fault({ path: "*", method: "POST", status: 503, body: { message: "away" } });
  await expect(leave()).resolves.toEqual({ ok: false, error: "inventory task still has pending work" });
  expect(await db.all("SELECT value FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toHaveLength(1);
  // The refused leave resumed delivery; its drain against the refusing server ends first.
  await sync.idle();
  bo.control.clearFaults();
  errors.length = 0;
  sync.nudge();
  await sync.idle();
  await expect(sync.pollProgress()).resolves.toMatchObject({ outcome: "stored" });
  expect(errors.length).toBeGreaterThan(0);
  expect(errors[errors.length - 1], "the delivery's last published error").toBeNull();
  expect(await db.all("SELECT id FROM inventory_outbox")).toEqual([]);
  const server = bo.control.inventories.view(inventoryId);
  expect(server.events).toHaveLength(queued);
  expect(new Set(server.events.map((e) => e.event.eventId)).size).toBe(queued);
  await expect(leave()).resolves.toEqual({ ok: true, outcome: "left" });
  expect(await db.all("SELECT value FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toEqual([]);
}

it("checks an upper-case inventory: its codes are recognised, every scan is delivered, and it is left with nothing pending", async () => {
  const active = await joinFromList(UPPER_CHECK);
  const key = { inventoryId: active.inventory.inventoryId, snapshotId: active.inventory.snapshotId };
  const codes = await db.all<{ canonical_raw: string }>(
    "SELECT canonical_raw FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? AND parent_sscc IS NULL AND expected = 1 ORDER BY code_hash LIMIT 2",
    [key.snapshotId],
  );
  expect(codes).toHaveLength(2);
  await setInventoryProductionDate(db, key, DEVICE_A, OPERATOR, active.inventory.productionDateFrom, "2026-03-01T09:00:00.000Z");
  for (const [i, code] of codes.entries()) {
    const answer = await recordInventoryScan(db, {
      ...key, deviceId: DEVICE_A, operatorId: OPERATOR, taskGtin14: active.inventory.gtin14, raw: code.canonical_raw,
      eventId: `00000000-0000-4000-8000-00000000000${i + 1}`, scannedAt: `2026-03-01T09:00:0${i + 1}.000Z`, acceptSourceDateMismatch: true,
    }, generation);
    expect(answer).toMatchObject({ outcome: "recorded", verdict: "expected" });
  }
  await deliverThenLeave(active);
});

it("repacks an upper-case inventory: the old box and its bottles are recognised, every action is delivered, and it is left with nothing pending", async () => {
  const active = await joinFromList(UPPER_REPACK);
  const port = createRepackPort({
    db, manifest: active.inventory, deviceId: DEVICE_A, operatorId: OPERATOR, generation,
    printing: { db, settings: () => readHardwareConfig(db), print: null },
  });
  await port.setDate(active.inventory.productionDateFrom);
  const old = sscc(0, BOX_PREFIX, 950_000);
  const bottles = await db.all<{ canonical_raw: string }>(
    "SELECT canonical_raw FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? AND parent_sscc = ? AND expected = 1 AND protected = 0 ORDER BY code_hash LIMIT 2",
    [active.inventory.snapshotId, old],
  );
  expect(bottles).toHaveLength(2);
  expect(await port.scan(old)).toMatchObject({ verdict: "old-box-selected", itemCount: 0 });
  expect(await port.scan(bottles[0]!.canonical_raw, true)).toMatchObject({ verdict: "expected", itemCount: 1 });
  expect(await port.scan(bottles[1]!.canonical_raw, true)).toMatchObject({ verdict: "expected", itemCount: 2 });
  expect((await port.read()).box).toMatchObject({ state: "open" });
  await deliverThenLeave(active);
});

